// A producer thread updates 16 instruments at 1 kHz and announces each batch while another thread renames,
// activates and selects instruments. Checks that no pose update is lost, that every frame lists its
// instruments in ID order with the batch it was built from, and that each announcement keeps its order
// (instruments changed, main changed, frame) on its own thread.
#include "Stream/core/TrackingStream.h"

#include "Host/core/LogCapture.h"
#include "tests/core/TestTrackingStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;
using namespace std::chrono_literals;

namespace
{
    constexpr int instrumentCount = 16;
    constexpr int batches = 400;  // 0.4 s at 1 kHz

    std::string idOf(int i)
    {
        char text[8];
        std::snprintf(text, sizeof text, "t%02d", i);
        return text;
    }

    Eigen::Matrix4d poseOf(int batch, int instrument)
    {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose(0, 3) = batch;
        pose(1, 3) = instrument;
        pose(2, 3) = 0.5 * batch;
        return pose;
    }

    // One announcement call and what its thread received during it.
    struct Call
    {
        uint32_t flags;  // what the caller announced; ~0u where it is not known exactly (stream operations)
        std::vector<int> ranks;  // 0 instruments changed, 1 main changed, 2 frame
        std::vector<std::shared_ptr<const TrackingStreamData>> frames;
    };

    class CallRecorder : public SignalReceiver
    {
    public:
        explicit CallRecorder(TrackingStream& stream)
        {
            stream.signalInstrumentsChanged.connect(this, [this] { add(0, nullptr); });
            stream.signalMainInstrumentChanged.connect(this, [this](const std::string&) { add(1, nullptr); });
            stream.signalStreamData.connect(this, [this](std::shared_ptr<const StreamData> data) {
                add(2, std::dynamic_pointer_cast<const TrackingStreamData>(data));
            });
        }
        ~CallRecorder() override { disconnectAll(); }

        void begin(uint32_t flags)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls[std::this_thread::get_id()].push_back(Call{flags, {}, {}});
        }
        std::map<std::thread::id, std::vector<Call>> calls() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_calls;
        }
        int strayEvents() const { return m_stray; }

    private:
        void add(int rank, std::shared_ptr<const TrackingStreamData> frame)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto& calls = m_calls[std::this_thread::get_id()];
            if (calls.empty())
            {
                ++m_stray;
                return;
            }
            calls.back().ranks.push_back(rank);
            if (rank == 2)
                calls.back().frames.push_back(std::move(frame));
        }

        mutable std::mutex m_mutex;
        std::map<std::thread::id, std::vector<Call>> m_calls;
        int m_stray = 0;  // guarded by m_mutex
    };

    class ProducingStream : public TestTrackingStream
    {
    public:
        using TestTrackingStream::emitSignals;
    };
}

TEST(TrackingStreamStress, ProducerAndUserThreads)
{
    ProducingStream stream;
    for (int i = 0; i < instrumentCount; ++i)
        stream.store().create(TrackerID(idOf(i), "", "name"), true);
    CallRecorder recorder(stream);
    LogCapture capture(3);

    std::atomic<bool> producerDone{false};
    std::atomic<int> userOperations{0};

    // Calls the stream's user operations as fast as it can until the producer has finished.
    auto user = std::async(std::launch::async, [&] {
        std::mt19937 random(7);
        int n = 0;
        while (!producerDone.load())
        {
            const int i = static_cast<int>(random() % instrumentCount);
            recorder.begin(~0u);
            switch (n % 4)
            {
            case 0: stream.setInstrumentName(idOf(i), "user " + std::to_string(n)); break;
            case 1: stream.setInstrumentActive(idOf(i), (n / 4) % 2 == 0); break;
            case 2: stream.setMainInstrument(static_cast<uint32_t>(i)); break;
            default: stream.setMainInstrumentById(idOf(i)); break;
            }
            ++n;
            userOperations.store(n);
        }
    });

    // At 1 kHz: a batch of 16 updates, announced with the flags the store returned. Every 25th batch also
    // renames an instrument and selects the main one, so that all three announcements occur together.
    auto producer = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int batch = 1; batch <= batches; ++batch)
        {
            std::this_thread::sleep_until(start + batch * 1ms);  // pacing only
            InstrumentModifications flags;
            for (int i = 0; i < instrumentCount; ++i)
                flags |= stream.store().update(idOf(i), poseOf(batch, i), 0.25 * i, static_cast<uint64_t>(batch), i);
            if (batch % 25 == 0)
            {
                flags |= stream.store().modify(idOf(batch % instrumentCount),
                                               [batch](const std::string&, TrackingInstrument& instrument) {
                                                   instrument.id.setName("producer " + std::to_string(batch));
                                               });
                flags |= stream.store().setMain(static_cast<uint32_t>(batch % instrumentCount));
            }
            recorder.begin(flags.value());
            stream.emitSignals(flags);
        }
        producerDone.store(true);
    });

    ASSERT_EQ(producer.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(user.wait_for(10s), std::future_status::ready);
    producer.get();
    user.get();
    EXPECT_GT(userOperations.load(), 0);

    // No lost update: the store holds the last batch.
    const std::vector<TrackingInstrument> last = stream.instruments();
    ASSERT_EQ(last.size(), static_cast<size_t>(instrumentCount));
    for (int i = 0; i < instrumentCount; ++i)
    {
        SCOPED_TRACE(idOf(i));
        EXPECT_EQ(last[i].id.ID(), idOf(i));
        EXPECT_EQ(last[i].matrix, poseOf(batches, i));
        EXPECT_EQ(last[i].quality, 0.25 * i);
        EXPECT_EQ(last[i].timestamp, static_cast<uint64_t>(batches));
        EXPECT_EQ(last[i].status, i);
    }

    const auto calls = recorder.calls();
    EXPECT_EQ(recorder.strayEvents(), 0);
    int producerCalls = 0;
    for (const auto& thread : calls)
    {
        for (const Call& call : thread.second)
        {
            // In order, each at most once.
            for (size_t k = 1; k < call.ranks.size(); ++k)
                ASSERT_LT(call.ranks[k - 1], call.ranks[k]);
            if (call.flags == ~0u)
            {
                EXPECT_TRUE(call.frames.empty());  // user operations never build frames
                continue;
            }
            // A producer call: exactly what its flags asked for, and a frame holding its own batch.
            const int batch = ++producerCalls;
            std::vector<int> expected;
            if (call.flags & 4)
                expected.push_back(0);
            if (call.flags & 2)
                expected.push_back(1);
            expected.push_back(2);
            ASSERT_EQ(call.ranks, expected) << "batch " << batch;
            ASSERT_EQ(call.frames.size(), 1u);
            const std::vector<TrackingInstrument> inFrame = call.frames[0]->instruments();
            ASSERT_EQ(inFrame.size(), static_cast<size_t>(instrumentCount));
            for (int i = 0; i < instrumentCount; ++i)
            {
                ASSERT_EQ(inFrame[i].id.ID(), idOf(i)) << "batch " << batch;
                ASSERT_EQ(inFrame[i].timestamp, static_cast<uint64_t>(batch));
                ASSERT_EQ(inFrame[i].matrix, poseOf(batch, i));
            }
        }
    }
    EXPECT_EQ(producerCalls, batches);
    EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
}
