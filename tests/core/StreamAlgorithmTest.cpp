/*
 * Checks that a stream algorithm hands its stream to the host only once and notices when the host
 * deletes it. Two small algorithms serve as subjects: one creates its stream and owns it until the
 * handover, the other merely holds a pointer. takeOutput() moves the stream into an owning list
 * and sets the taken flag, which from then on decides who deletes the stream. Emptying that list
 * deletes the stream, and the deletion calls resetStream() on the algorithm if it is still
 * connected. The selection of streams from a mixed DataList is checked separately at the end.
 */
#include "Stream/core/StreamAlgorithm.h"
#include "Stream/core/StreamIoAlgorithm.h"

#include "Host/core/LogCapture.h"
#include "Host/data/DataList.h"
#include "Stream/core/Stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // A stream that does nothing; it stays Closed, so its destruction is quiet.
        class IdleStream : public Stream
        {
        public:
            explicit IdleStream(Data::Kind kind, const std::string& name = "IdleStream") : Stream(name), m_kind(kind) {}
            Data::Kind kind() const override { return m_kind; }

        protected:
            bool openImpl() override { return true; }
            bool closeImpl() override { return true; }
            bool startImpl() override { return true; }
            bool stopImpl() override { return true; }
            NextCall doWork() override { return std::nullopt; }

        private:
            Data::Kind m_kind;
        };

        // Data that reports a stream's kind without being a stream.
        class PlainData : public Data
        {
        public:
            explicit PlainData(Data::Kind kind) : Data("plain"), m_kind(kind) {}
            Data::Kind kind() const override { return m_kind; }

        private:
            Data::Kind m_kind;
        };

        // Like the stream-creating algorithms: owns its stream until it is handed over, and may create a new one
        // once the host deleted the previous.
        class CreatingAlgorithm : public StreamIoAlgorithm
        {
        public:
            ~CreatingAlgorithm() override
            {
                // Cuts the link to a stream that was handed over and may live longer, so that its
                // deletion cannot call resetStream() on a destroyed object.
                disconnectAll();
                // Once the output is taken the host's list deletes the stream, and deleting it
                // here as well would free it twice. After resetStream() the flag is clear but the
                // pointer is null, so the delete does nothing.
                if (!isOutputTaken())
                    delete m_stream;
            }

            void compute() override
            {
                // A stream that was handed over and still exists blocks a new one: status 1, and
                // the pointer stays as it is.
                if (isOutputTaken() && m_stream)
                {
                    setStatus(1);
                    return;
                }
                // Here the old stream is either null or still owned by this object. Two calls
                // without a handover between them delete "created 1" and leave "created 2".
                delete m_stream;
                m_stream = new IdleStream(Data::KIND_IMAGE, "created " + std::to_string(++computed));
                setStatus(0);
            }
            Stream* stream() override { return m_stream; }
            // Both bases lead to this override, so a call through Algorithm or through
            // StreamAlgorithmBase follows the same taken flag.
            OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }
            // Runs when the handed-over stream is deleted. The pointer is dropped without a delete
            // because the stream is already going away, and clearing the flag lets the next
            // compute() create a stream that can be handed over again.
            void resetStream() override
            {
                ++resets;
                m_stream = nullptr;
                setOutputTaken(false);
            }

            int computed = 0;
            int resets = 0;

        private:
            IdleStream* m_stream = nullptr;
        };

        // Like the executor: follows a stream given to it and only forgets the pointer.
        class FollowingAlgorithm : public StreamAlgorithm
        {
        public:
            explicit FollowingAlgorithm(Stream* stream) : m_stream(stream) {}
            ~FollowingAlgorithm() override { disconnectAll(); }

            void compute() override { setStatus(0); }
            Stream* stream() override { return m_stream; }
            void setStream(Stream* stream) { m_stream = stream; }
            OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }
            // Leaves the taken flag set, unlike CreatingAlgorithm, so no further stream is handed
            // over after the first.
            void resetStream() override
            {
                ++resets;
                m_stream = nullptr;
            }

            int resets = 0;

        private:
            Stream* m_stream;
        };
    } // namespace

    TEST(StreamAlgorithmTest, IoBaseIsAnInputOfTheStreamCategoryWithoutDataGroup)
    {
        CreatingAlgorithm algorithm;
        const IoAlgorithm& io = algorithm;
        EXPECT_EQ(io.ioMode(), 0);
        EXPECT_EQ(io.ioFlags(), 16);
        EXPECT_EQ(algorithm.dataGroup(), nullptr);
        EXPECT_FALSE(algorithm.isOutputTaken());
        EXPECT_EQ(algorithm.stream(), nullptr);

        FollowingAlgorithm following(nullptr);
        EXPECT_EQ(following.dataGroup(), nullptr);
    }

    // The host reaches takeOutput through its Algorithm base; the mixin's rule must answer there too.
    TEST(StreamAlgorithmTest, StreamIsHandedOverOnceThroughEitherBase)
    {
        CreatingAlgorithm algorithm;
        algorithm.compute();
        ASSERT_EQ(algorithm.status(), 0);
        Stream* created = algorithm.stream();
        ASSERT_NE(created, nullptr);

        Algorithm& host = algorithm;
        OwningDataList first = host.takeOutput();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0], created);
        EXPECT_TRUE(algorithm.isOutputTaken());

        StreamAlgorithmBase& mixin = algorithm;
        EXPECT_TRUE(mixin.takeOutput().empty());
        EXPECT_TRUE(host.takeOutput().empty());
        // The list first still holds the stream, so no deletion has been reported yet.
        EXPECT_EQ(algorithm.resets, 0);
    }

    TEST(StreamAlgorithmTest, NullStreamMarksTheOutputTakenForGood)
    {
        FollowingAlgorithm algorithm(nullptr);
        EXPECT_TRUE(algorithm.takeOutput().empty());
        EXPECT_TRUE(algorithm.isOutputTaken());

        // A stream that appears afterwards is not handed over: the flag stays set.
        IdleStream later(Data::KIND_IMAGE);
        algorithm.setStream(&later);
        EXPECT_TRUE(algorithm.takeOutput().empty());
        // No entry in the deletion signal: the algorithm does not connect to a stream that it does
        // not hand over.
        EXPECT_EQ(later.signalDeleted.numEntries(), 0u);
    }

    TEST(StreamAlgorithmTest, DeletingTheHandedOverStreamResetsOnceAndAllowsANewStream)
    {
        CreatingAlgorithm algorithm;
        algorithm.compute();
        {
            OwningDataList output = algorithm.takeOutput();
            ASSERT_EQ(output.size(), 1u);
            EXPECT_EQ(algorithm.resets, 0);
        } // the host deletes the stream
        EXPECT_EQ(algorithm.resets, 1);
        EXPECT_FALSE(algorithm.isOutputTaken());
        EXPECT_EQ(algorithm.stream(), nullptr);
        // The connection made for the first stream is gone together with it, so the second
        // handover starts from zero.
        EXPECT_EQ(algorithm.numConnections(), 0u);

        algorithm.compute();
        ASSERT_EQ(algorithm.status(), 0);
        Stream* second = algorithm.stream();
        ASSERT_NE(second, nullptr);
        OwningDataList output = algorithm.takeOutput();
        ASSERT_EQ(output.size(), 1u);
        EXPECT_EQ(output[0], second);
        // Assigning an empty list drops the old content and so deletes the second stream, which
        // raises the count from 1 to 2.
        output = OwningDataList();
        EXPECT_EQ(algorithm.resets, 2);
    }

    TEST(StreamAlgorithmTest, FollowingAlgorithmOnlyForgetsItsStream)
    {
        auto stream = std::make_unique<IdleStream>(Data::KIND_TRACKING_STREAM);
        // The algorithm never deletes this stream; ownership passes to the list that takeOutput()
        // returns.
        FollowingAlgorithm algorithm(stream.release());
        OwningDataList output = algorithm.takeOutput();
        ASSERT_EQ(output.size(), 1u);
        output = OwningDataList();
        EXPECT_EQ(algorithm.resets, 1);
        EXPECT_EQ(algorithm.stream(), nullptr);
        EXPECT_TRUE(algorithm.isOutputTaken());
        EXPECT_TRUE(algorithm.takeOutput().empty());
    }

    // The host may close the algorithm before it deletes the stream; the deletion must then not reach it.
    TEST(StreamAlgorithmTest, StreamOutlivingItsAlgorithmIsDeletedQuietly)
    {
        // Declared outside the inner scope so that the stream outlives the algorithm.
        OwningDataList output;
        {
            CreatingAlgorithm algorithm;
            algorithm.compute();
            output = algorithm.takeOutput();
            ASSERT_EQ(output.size(), 1u);
        }
        // Deletes the stream after its algorithm. Without disconnectAll() in the destructor this
        // would call into a destroyed object; getting past this line is the whole check.
        output = OwningDataList();
        SUCCEED();
    }

    // getAll over a mixed list: nulls, plain data that reports a stream kind, and streams of two kinds.
    TEST(StreamAlgorithmTest, GetAllPicksTheStreamsOfAKind)
    {
        IdleStream image1(Data::KIND_IMAGE, "image1");
        IdleStream tracking(Data::KIND_TRACKING_STREAM, "tracking");
        IdleStream image2(Data::KIND_IMAGE, "image2");
        PlainData plainTracking(Data::KIND_TRACKING_STREAM);
        PlainData plainImage(Data::KIND_IMAGE);
        const DataList list{nullptr, &image1, &plainTracking, &tracking, nullptr, &plainImage, &image2, nullptr};

        struct Row
        {
            Data::Kind kind;
            std::vector<Stream*> expected;
        };
        // The expected streams stand in list order. KIND_ANY accepts each stream but still leaves
        // out nulls and plain data, so the type is tested as well as the kind.
        const std::vector<Row> rows = {
            {Data::KIND_ANY, {&image1, &tracking, &image2}},
            {Data::KIND_TRACKING_STREAM, {&tracking}},
            {Data::KIND_IMAGE, {&image1, &image2}},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE("kind " + std::to_string(row.kind));
            EXPECT_EQ(list.getAll<Stream>(row.kind), row.expected);
        }
        const DataList noStreams{nullptr, &plainImage};
        EXPECT_TRUE(noStreams.getAll<Stream>().empty());
    }
} // namespace Veltrano
