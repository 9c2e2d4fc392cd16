// The playback wrapper of video file streams and the one forwarder behind its refresh callback: which data it
// plays, the waiting start and stop, the flags passed through, and which stream's threads may call which
// refresh function while the GUI thread switches between streams.
#include "Stream/video/PlaybackForwarder_p.h"

#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        constexpr auto waitBound = 20s;

        // An image stream that emits tiny frames: on request on the caller's thread, or, while Running, as fast
        // as it can on a playing thread of its own (as a video file stream's capture thread does).
        class PlayingStream : public ImageStream
        {
        public:
            PlayingStream() : ImageStream("Playing Stream") {}
            ~PlayingStream() override { closeAsync().wait_for(waitBound); }

            void emitFrame()
            {
                auto image = std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4));
                signalStreamData.emitSignal(std::make_shared<ImageStreamData>(this, image));
                ++m_emitted;
            }
            int emitted() const { return m_emitted.load(); }
            std::thread::id playingThread() const { return m_playingThreadId.load(); }

        protected:
            bool openImpl() override { return true; }
            bool closeImpl() override { return true; }
            bool startImpl() override
            {
                m_playing = true;
                m_thread = std::thread([this] {
                    m_playingThreadId = std::this_thread::get_id();
                    while (m_playing)
                        emitFrame();
                });
                return true;
            }
            bool stopImpl() override
            {
                m_playing = false;
                if (m_thread.joinable())
                    m_thread.join();
                return true;
            }
            NextCall doWork() override { return std::nullopt; }

        private:
            std::atomic<bool> m_playing{false};
            std::atomic<int> m_emitted{0};
            std::atomic<std::thread::id> m_playingThreadId{};
            std::thread m_thread;
        };

        // Counts calls; a test waits until a count is reached.
        class CallCounter
        {
        public:
            std::function<void()> function()
            {
                return [this] {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_calls;
                    m_changed.notify_all();
                };
            }
            int calls() const
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_calls;
            }
            bool waitFor(int calls)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                return m_changed.wait_for(lock, waitBound, [&] { return m_calls >= calls; });
            }

        private:
            mutable std::mutex m_mutex;
            std::condition_variable m_changed;
            int m_calls = 0;
        };

        class PlaybackForwarderTest : public ::testing::Test
        {
        protected:
            // The forwarder is process-wide: every test leaves it watching nothing.
            void TearDown() override { PlaybackForwarder::instance().watch(nullptr, {}); }
        };
    } // namespace

    TEST_F(PlaybackForwarderTest, CallsBackForEveryFrameAndWhenTheStreamFallsBackToOpen)
    {
        PlayingStream stream;
        CallCounter counter;
        PlaybackForwarder::instance().watch(&stream, counter.function());
        EXPECT_EQ(PlaybackForwarder::instance().stream(), &stream);

        // Opening passes Opening and ends in Open: one call, for Open.
        ASSERT_TRUE(stream.openAsync().get());
        ASSERT_TRUE(counter.waitFor(1));
        for (int i = 0; i < 5; ++i)
            stream.emitFrame();
        EXPECT_EQ(counter.calls(), 6);

        // Starting and Running call nothing but the frames played; the stop's Open calls once.
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(stream.stopAsync().get());
        ASSERT_TRUE(counter.waitFor(stream.emitted() + 2));
        EXPECT_EQ(counter.calls(), stream.emitted() + 2);
    }

    TEST_F(PlaybackForwarderTest, ForgetsADeletedStream)
    {
        CallCounter counter;
        auto stream = std::make_unique<PlayingStream>();
        PlaybackForwarder::instance().watch(stream.get(), counter.function());
        stream->emitFrame();
        EXPECT_EQ(counter.calls(), 1);
        stream.reset();
        EXPECT_EQ(PlaybackForwarder::instance().stream(), nullptr);

        // Watching another stream afterwards cuts nothing of the deleted one and works as before.
        PlayingStream other;
        PlaybackForwarder::instance().watch(&other, counter.function());
        other.emitFrame();
        EXPECT_EQ(counter.calls(), 2);
    }

    TEST_F(PlaybackForwarderTest, DropsTheOldStreamOnASwitch)
    {
        PlayingStream first;
        PlayingStream second;
        CallCounter firstCounter;
        CallCounter secondCounter;
        PlaybackForwarder::instance().watch(&first, firstCounter.function());
        PlaybackForwarder::instance().watch(&second, secondCounter.function());
        first.emitFrame();
        ASSERT_TRUE(first.openAsync().get());
        EXPECT_EQ(firstCounter.calls(), 0);
        EXPECT_EQ(secondCounter.calls(), 0);
        second.emitFrame();
        EXPECT_EQ(secondCounter.calls(), 1);

        // Watching nothing silences both; an empty function is never called.
        PlaybackForwarder::instance().watch(nullptr, secondCounter.function());
        second.emitFrame();
        PlaybackForwarder::instance().watch(&second, {});
        second.emitFrame();
        EXPECT_EQ(secondCounter.calls(), 1);
    }

    // Before the fix, the function was assigned on the GUI thread while the watched stream's capture thread
    // called it, a data race on the std::function, and the old stream stayed connected until after the
    // assignment, so its frames could call the new function. Two streams play at full speed while the GUI
    // thread switches 1000 times; each function must be called only by its own stream's playing thread, and
    // never once the switch away from it has returned.
    TEST_F(PlaybackForwarderTest, SwitchingWhileTwoStreamsPlayCallsEachFunctionOnlyFromItsStream)
    {
        PlayingStream streams[2];
        for (PlayingStream& stream : streams)
            ASSERT_TRUE(stream.startAsync().get());

        constexpr int switches = 1000;
        std::atomic<int> current{-1};
        std::mutex mutex;
        std::condition_variable called;
        std::map<int, std::set<std::thread::id>> callers;  // guarded by mutex
        int calls = 0;                                      // guarded by mutex
        std::atomic<int> late{0};
        for (int i = 0; i < switches; ++i)
        {
            PlaybackForwarder::instance().watch(&streams[i % 2], [&, i] {
                if (current.load() > i)
                    ++late;
                std::lock_guard<std::mutex> lock(mutex);
                callers[i].insert(std::this_thread::get_id());
                ++calls;
                called.notify_all();
            });
            current = i;
        }
        {
            // The last function keeps being called, by its stream alone.
            std::unique_lock<std::mutex> lock(mutex);
            const int before = calls;
            EXPECT_TRUE(called.wait_for(lock, waitBound, [&] { return calls >= before + 100; }));
        }
        PlaybackForwarder::instance().watch(nullptr, {});
        for (PlayingStream& stream : streams)
            ASSERT_TRUE(stream.stopAsync().get());

        EXPECT_EQ(late.load(), 0);
        const std::thread::id playingThreads[2] = {streams[0].playingThread(), streams[1].playingThread()};
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(callers.count(switches - 1));
        for (const auto& [index, threads] : callers)
        {
            SCOPED_TRACE(index);
            EXPECT_EQ(threads, std::set<std::thread::id>{playingThreads[index % 2]});
        }
    }
} // namespace Veltrano
