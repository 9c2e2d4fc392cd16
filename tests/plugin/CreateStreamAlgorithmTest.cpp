// The generic stream-creating algorithms: compatibility, the open and start flags and their keys, failures of
// the stream's construction, configuration, open and start, the stored configuration, and who owns the stream
// (no stream or worker may be left behind, a handed-out stream is never touched).
#include "Stream/plugin/CreateStreamAlgorithm.h"
#include "Stream/plugin/CreateStreamIoAlgorithm.h"

#include "Host/core/LogCapture.h"
#include "tests/plugin/ScriptedCreationStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Testing::ScriptedCreationStream;
        using TestStream = ScriptedCreationStream;

        using IoOpenStart = CreateStreamIoAlgorithm<TestStream, true, true>;
        using IoOpenOnly = CreateStreamIoAlgorithm<TestStream, true, false>;
        using IoStartWithoutOpen = CreateStreamIoAlgorithm<TestStream, false, true>;
        using DataOpenStart = CreateStreamAlgorithm<TestStream, true, true, true>;
        using DataOpenOnly = CreateStreamAlgorithm<TestStream, true, true, false>;
        using DataStartWithoutOpen = CreateStreamAlgorithm<TestStream, true, false, true>;

        enum class Kind
        {
            Io,
            FromData,
        };
        enum class Flags
        {
            OpenStart,
            OpenOnly,
            StartWithoutOpen,
        };

        const char* kindName(Kind kind)
        {
            return kind == Kind::Io ? "CreateStreamIoAlgorithm" : "CreateStreamAlgorithm";
        }
        // The category of the error line of each template.
        std::string errorCategory(Kind kind)
        {
            return kind == Kind::Io ? "CreateStreamIoAlgorithm" : "";
        }

        // One algorithm made through its createCompatible, seen through both of its bases.
        struct Subject
        {
            std::unique_ptr<Algorithm> algorithm;
            StreamAlgorithmBase* base = nullptr;

            TestStream* stream() const { return dynamic_cast<TestStream*>(base->stream()); }
        };

        template <typename A> Subject create()
        {
            Algorithm* out = nullptr;
            EXPECT_TRUE(A::createCompatible(DataList(), &out));
            Subject subject;
            subject.algorithm.reset(out);
            subject.base = dynamic_cast<StreamAlgorithmBase*>(out);
            return subject;
        }

        Subject create(Kind kind, Flags flags = Flags::OpenStart)
        {
            switch (flags)
            {
            case Flags::OpenStart:
                return kind == Kind::Io ? create<IoOpenStart>() : create<DataOpenStart>();
            case Flags::OpenOnly:
                return kind == Kind::Io ? create<IoOpenOnly>() : create<DataOpenOnly>();
            case Flags::StartWithoutOpen:
                return kind == Kind::Io ? create<IoStartWithoutOpen>() : create<DataStartWithoutOpen>();
            }
            return {};
        }

        class CreateStreamAlgorithmTest : public ::testing::Test
        {
        protected:
            void SetUp() override { TestStream::resetScript(); }
            void TearDown() override
            {
                TestStream::resetScript();
                EXPECT_EQ(TestStream::liveInstances.load(), 0) << "a stream outlived its test";
                EXPECT_EQ(TestStream::runningWorkers.load(), 0) << "a worker outlived its stream";
            }

            static constexpr Kind kinds[] = {Kind::Io, Kind::FromData};
        };

        // Errors of the algorithms themselves; a stream destroyed in a transitional state adds its own line.
        int errorLines(const LogCapture& log, Kind kind)
        {
            int n = 0;
            for (const auto& r : log.recordsAtLeast(4))
                if (r.category == errorCategory(kind))
                    ++n;
            return n;
        }
    } // namespace

    TEST_F(CreateStreamAlgorithmTest, IoCreateCompatibleAcceptsOnlyAnEmptyList)
    {
        Data item("item");
        Algorithm* out = nullptr;
        EXPECT_FALSE(IoOpenStart::createCompatible(DataList{&item}, &out));
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(IoOpenStart::createCompatible(DataList(), nullptr));

        // The created instance carries the template's flags: the open-only one opens and does not start.
        Subject subject = create<IoOpenOnly>();
        ASSERT_NE(subject.base, nullptr);
        EXPECT_EQ(subject.base->stream(), nullptr);
        subject.algorithm->compute();
        ASSERT_NE(subject.stream(), nullptr);
        EXPECT_EQ(subject.stream()->currentState(), Stream::Open);
        EXPECT_EQ(subject.algorithm->status(), 0);
    }

    TEST_F(CreateStreamAlgorithmTest, DataCreateCompatibleFollowsTheStreamClass)
    {
        Data a("a");
        Data b("b");
        const DataList list{&a, &b};

        TestStream::script.compatible = false;
        Algorithm* out = nullptr;
        EXPECT_FALSE(DataOpenStart::createCompatible(list, &out));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(TestStream::lastCompatibilityListSize, 2u);

        TestStream::script.compatible = true;
        EXPECT_TRUE(DataOpenStart::createCompatible(list, nullptr));
        ASSERT_TRUE(DataOpenStart::createCompatible(list, &out));
        std::unique_ptr<Algorithm> algorithm(out);
        algorithm->compute();
        auto* stream = dynamic_cast<TestStream*>(dynamic_cast<StreamAlgorithmBase&>(*algorithm).stream());
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->data().items(), list.items()) << "the stream is built from the algorithm's list";
        EXPECT_EQ(stream->currentState(), Stream::Running);
    }

    // What compute() makes of the flags, the keys of the stored record and the stream's results, for both
    // templates. The rows cover the precedence of the keys, a key that does not read as a bool, and each
    // failure of the set-up.
    TEST_F(CreateStreamAlgorithmTest, ComputeFollowsFlagsKeysAndResults)
    {
        struct Case
        {
            const char* name;
            Flags flags;
            std::function<void(Properties&)> record; // null: configure() is not called
            std::function<void(Testing::CreationScript&)> script;
            int status;
            std::optional<Stream::State> state; // nothing: no stream held
            const char* error;                  // the text after the one error line's prefix; null: no line
        };
        auto none = [](Testing::CreationScript&) {};
        const Case cases[] = {
            {"defaults open and start", Flags::OpenStart, nullptr, none, 0, Stream::Running, nullptr},
            {"open false wins over autoOpen true", Flags::OpenStart,
             [](Properties& p)
             {
                 p.setParam("open", false);
                 p.setParam("autoOpen", true);
             },
             none, 0, Stream::Closed, nullptr},
            {"only connect false", Flags::OpenStart, [](Properties& p) { p.setParam("connect", false); }, none, 0,
             Stream::Closed, nullptr},
            {"an open text that is no bool is absent", Flags::OpenStart,
             [](Properties& p)
             {
                 p.setParam("open", std::string("maybe"));
                 p.setParam("autoOpen", false);
             },
             none, 0, Stream::Closed, nullptr},
            {"start false keeps it open", Flags::OpenStart, [](Properties& p) { p.setParam("start", false); }, none, 0,
             Stream::Open, nullptr},
            {"autoStart true on an open-only instance", Flags::OpenOnly,
             [](Properties& p) { p.setParam("autoStart", true); }, none, 0, Stream::Running, nullptr},
            {"start false wins over autoStart true", Flags::OpenStart,
             [](Properties& p)
             {
                 p.setParam("start", false);
                 p.setParam("autoStart", true);
             },
             none, 0, Stream::Open, nullptr},
            {"no open flag: nothing opened although start is set", Flags::StartWithoutOpen, nullptr, none, 0,
             Stream::Closed, nullptr},
            {"open result false: held, not started", Flags::OpenStart, nullptr,
             [](Testing::CreationScript& s) { s.openResult = false; }, 1, Stream::Closed, nullptr},
            {"start result false: held and open", Flags::OpenStart, nullptr,
             [](Testing::CreationScript& s) { s.startResult = false; }, 1, Stream::Open, nullptr},
            {"open throws", Flags::OpenStart, nullptr,
             [](Testing::CreationScript& s)
             {
                 s.withoutWorker = true;
                 s.openThrows = true;
             },
             1, std::nullopt, "device lost"},
            {"configure throws", Flags::OpenStart, [](Properties& p) { p.setParam("custom", 1); },
             [](Testing::CreationScript& s) { s.configureThrows = true; }, 1, std::nullopt, "bad configuration"},
        };

        for (Kind kind : kinds)
        {
            for (const Case& c : cases)
            {
                SCOPED_TRACE(std::string(kindName(kind)) + ": " + c.name);
                TestStream::resetScript();
                Subject subject = create(kind, c.flags);
                if (c.record)
                {
                    Properties record;
                    c.record(record);
                    subject.algorithm->configure(&record);
                }
                c.script(TestStream::script);
                LogCapture log;
                subject.algorithm->compute();

                EXPECT_EQ(subject.algorithm->status(), c.status);
                EXPECT_EQ(errorLines(log, kind), c.error ? 1 : 0);
                if (c.error)
                {
                    EXPECT_EQ(log.count(4, errorCategory(kind),
                                        "Could not instantiate a new Stream: " + std::string(c.error)),
                              1);
                }
                if (c.state)
                {
                    ASSERT_NE(subject.stream(), nullptr);
                    EXPECT_EQ(subject.stream()->currentState(), *c.state);
                    EXPECT_EQ(TestStream::liveInstances.load(), 1);
                }
                else
                {
                    EXPECT_EQ(subject.base->stream(), nullptr);
                    EXPECT_EQ(TestStream::liveInstances.load(), 0) << "the stream let go of was not destroyed";
                    EXPECT_EQ(TestStream::runningWorkers.load(), 0);
                }
                TestStream::resetScript();
                subject.algorithm.reset();
                EXPECT_EQ(TestStream::liveInstances.load(), 0) << "the held stream outlived its algorithm";
            }
        }
    }

    TEST_F(CreateStreamAlgorithmTest, AThrowingConstructorLeavesIoComputeAndIsLoggedByTheDataTemplate)
    {
        // IO: a first stream succeeds and is handed out and deleted; then the constructor throws.
        {
            Subject subject = create(Kind::Io);
            subject.algorithm->compute();
            ASSERT_EQ(subject.algorithm->status(), 0);
            subject.algorithm->takeOutput(); // the list, and with it the stream, goes at once
            EXPECT_EQ(subject.base->stream(), nullptr);

            TestStream::script.constructorThrows = true;
            LogCapture log;
            EXPECT_THROW(subject.algorithm->compute(), std::runtime_error);
            EXPECT_EQ(subject.base->stream(), nullptr);
            EXPECT_EQ(subject.algorithm->status(), 0) << "the status is unchanged";
            EXPECT_TRUE(log.recordsAtLeast(3).empty());
        }
        TestStream::resetScript();
        {
            Subject subject = create(Kind::FromData);
            TestStream::script.constructorThrows = true;
            LogCapture log;
            EXPECT_NO_THROW(subject.algorithm->compute());
            EXPECT_EQ(log.count(4, "", "Could not instantiate a new Stream: no such device"), 1);
            EXPECT_EQ(subject.base->stream(), nullptr);
            EXPECT_EQ(subject.algorithm->status(), 1);
        }
    }

    TEST_F(CreateStreamAlgorithmTest, SetStreamWithNullFails)
    {
        IoOpenStart algorithm;
        algorithm.compute();
        ASSERT_EQ(TestStream::liveInstances.load(), 1);
        algorithm.setStream(nullptr);
        EXPECT_EQ(algorithm.status(), 1);
        EXPECT_EQ(algorithm.stream(), nullptr);
        EXPECT_EQ(TestStream::liveInstances.load(), 0) << "the previous stream, never handed out, is destroyed";
    }

    TEST_F(CreateStreamAlgorithmTest, ConfigureStoresACopyAndForwardsToAHeldStream)
    {
        for (Kind kind : kinds)
        {
            SCOPED_TRACE(kindName(kind));
            Subject subject = create(kind);

            // Neither a stream nor a record: nothing is written, also after a null record.
            subject.algorithm->configure(nullptr);
            Properties nothing;
            subject.algorithm->configuration(&nothing);
            EXPECT_TRUE(nothing.isEmpty());
            subject.algorithm->configuration(nullptr);

            // A stored record comes back as it was given, and no flag of its own is added.
            Properties record;
            record.setParam("custom", 3);
            subject.algorithm->configure(&record);
            record.setParam("custom", 4); // the algorithm holds a copy
            Properties stored;
            subject.algorithm->configuration(&stored);
            EXPECT_EQ(stored.params(), std::vector<std::string>{"custom"});
            int custom = 0;
            EXPECT_TRUE(stored.param("custom", custom));
            EXPECT_EQ(custom, 3);

            // The stream gets the stored record, and later records too; with a stream held only its keys are
            // written.
            subject.algorithm->compute();
            ASSERT_NE(subject.stream(), nullptr);
            ASSERT_EQ(subject.stream()->received.size(), 1u);
            EXPECT_TRUE(subject.stream()->received[0].param("custom", custom));
            EXPECT_EQ(custom, 3);
            Properties later;
            later.setParam("open", true);
            subject.algorithm->configure(&later);
            EXPECT_EQ(subject.stream()->received.size(), 2u);
            subject.algorithm->configure(nullptr);
            EXPECT_EQ(subject.stream()->received.size(), 2u) << "a null record changes nothing";
            Properties written;
            subject.algorithm->configuration(&written);
            EXPECT_EQ(written.params(), std::vector<std::string>{"streamKey"});
        }
    }

    // Both templates let go of the old stream before the new one is constructed, so that a device is never
    // held by two streams at once.
    TEST_F(CreateStreamAlgorithmTest, ASecondComputeDestroysAStreamThatWasNeverHandedOut)
    {
        for (Kind kind : kinds)
        {
            SCOPED_TRACE(kindName(kind));
            Subject subject = create(kind);
            subject.algorithm->compute();
            ASSERT_EQ(TestStream::liveInstances.load(), 1);
            int liveAtSecondConstruction = -1;
            TestStream::script.onConstruct = [&] { liveAtSecondConstruction = TestStream::liveInstances.load(); };
            subject.algorithm->compute();
            EXPECT_EQ(liveAtSecondConstruction, 0);
            EXPECT_EQ(TestStream::liveInstances.load(), 1);
            EXPECT_EQ(TestStream::runningWorkers.load(), 1);
            EXPECT_EQ(subject.algorithm->status(), 0);
            TestStream::resetScript();
        }
    }

    // The held stream of an earlier success was never handed out: a throwing constructor on the next compute
    // leaves nothing held (the earlier stream is destroyed, its worker joined) and the status as it was.
    TEST_F(CreateStreamAlgorithmTest, AThrowingConstructorAfterAnUntakenSuccessLeavesNothingHeld)
    {
        Subject subject = create(Kind::Io);
        subject.algorithm->compute();
        ASSERT_EQ(subject.algorithm->status(), 0);
        ASSERT_EQ(TestStream::runningWorkers.load(), 1);

        TestStream::script.constructorThrows = true;
        EXPECT_THROW(subject.algorithm->compute(), std::runtime_error);
        EXPECT_EQ(subject.base->stream(), nullptr);
        EXPECT_EQ(subject.algorithm->status(), 0);
        EXPECT_FALSE(subject.base->isOutputTaken());
        EXPECT_EQ(TestStream::liveInstances.load(), 0);
        EXPECT_EQ(TestStream::runningWorkers.load(), 0);
    }

    // Before the fix, a stream that the algorithm let go of, or still held when it went, was never destroyed: a
    // started one kept its worker calling doWork for ever.
    TEST_F(CreateStreamAlgorithmTest, NoStreamOrWorkerIsLeftBehind)
    {
        for (Kind kind : kinds)
        {
            SCOPED_TRACE(kindName(kind));
            {
                Subject subject = create(kind);
                subject.algorithm->compute();
                ASSERT_EQ(subject.stream()->currentState(), Stream::Running);
                EXPECT_EQ(TestStream::runningWorkers.load(), 1);
            }
            EXPECT_EQ(TestStream::liveInstances.load(), 0)
                << "a started, never handed-out stream outlived its algorithm";
            EXPECT_EQ(TestStream::runningWorkers.load(), 0);

            // A failed open keeps the stream held until the algorithm goes.
            {
                Subject subject = create(kind);
                TestStream::script.openResult = false;
                subject.algorithm->compute();
                EXPECT_EQ(subject.algorithm->status(), 1);
                ASSERT_NE(subject.stream(), nullptr);
                EXPECT_EQ(TestStream::liveInstances.load(), 1);
            }
            EXPECT_EQ(TestStream::liveInstances.load(), 0);
            TestStream::resetScript();

            // A handed-out stream outlives the algorithm and keeps running.
            OwningDataList output;
            {
                Subject subject = create(kind);
                subject.algorithm->compute();
                output = subject.algorithm->takeOutput();
                ASSERT_EQ(output.size(), 1u);
            }
            ASSERT_EQ(TestStream::liveInstances.load(), 1);
            EXPECT_EQ(dynamic_cast<TestStream*>(output[0])->currentState(), Stream::Running);
            output = OwningDataList();
            EXPECT_EQ(TestStream::liveInstances.load(), 0);
            EXPECT_EQ(TestStream::runningWorkers.load(), 0);
        }
    }

    // Before the fix, CreateStreamAlgorithm never cleared its output-taken mark: a second compute built and
    // started a stream with status 0 that takeOutput no longer handed out.
    TEST_F(CreateStreamAlgorithmTest, ASecondComputeHandsOutASecondStream)
    {
        for (Kind kind : kinds)
        {
            SCOPED_TRACE(kindName(kind));
            Subject subject = create(kind);
            subject.algorithm->compute();
            OwningDataList first = subject.algorithm->takeOutput();
            ASSERT_EQ(first.size(), 1u);

            subject.algorithm->compute();
            EXPECT_EQ(subject.algorithm->status(), 0);
            TestStream* second = subject.stream();
            ASSERT_NE(second, nullptr);
            EXPECT_NE(static_cast<Data*>(second), first[0]);
            OwningDataList secondOutput = subject.algorithm->takeOutput();
            ASSERT_EQ(secondOutput.size(), 1u);
            EXPECT_EQ(secondOutput[0], static_cast<Data*>(second));
            EXPECT_EQ(TestStream::liveInstances.load(), 2) << "the first, handed-out stream is left to its owner";
        }
    }

    // Before the fix, deleting an older handed-out stream reset the algorithm, which then destroyed or forgot
    // the stream it had built since.
    TEST_F(CreateStreamAlgorithmTest, DeletingAnOlderHandedOutStreamKeepsTheCurrentOne)
    {
        for (Kind kind : kinds)
        {
            SCOPED_TRACE(kindName(kind));
            Subject subject = create(kind);
            subject.algorithm->compute();
            OwningDataList first = subject.algorithm->takeOutput();
            ASSERT_EQ(first.size(), 1u);
            subject.algorithm->compute();
            TestStream* second = subject.stream();
            ASSERT_NE(second, nullptr);

            first = OwningDataList(); // the data model deletes the first stream
            ASSERT_EQ(TestStream::liveInstances.load(), 1);
            EXPECT_EQ(subject.stream(), second);
            EXPECT_EQ(second->currentState(), Stream::Running);
            OwningDataList output = subject.algorithm->takeOutput();
            ASSERT_EQ(output.size(), 1u);
            EXPECT_EQ(output[0], static_cast<Data*>(second));

            // Deleting the current stream still resets the algorithm.
            output = OwningDataList();
            EXPECT_EQ(subject.base->stream(), nullptr);
            EXPECT_FALSE(subject.base->isOutputTaken());
        }
    }
} // namespace Veltrano
