// The playback wrapper of video file streams and the one forwarder behind its refresh callback: which data it
// plays, the waiting start and stop, the flags passed through, and which stream's threads may call which
// refresh function while the GUI thread switches between streams.
#include "Stream/video/VideoFileStreamPlaybackWrapper.h"

#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Host/signal/SignalConnection.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/video/PlaybackForwarder_p.h"
#include "Stream/video/VideoFileStream.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
        // What the functions of a run of switches saw: which threads called function i, and how often a
        // function was called after the switch away from it had returned.
        struct SwitchRecord
        {
            std::function<void()> function(int i)
            {
                return [this, i] {
                    if (current.load() > i)
                        ++late;
                    std::lock_guard<std::mutex> lock(mutex);
                    callers[i].insert(std::this_thread::get_id());
                    ++calls;
                    called.notify_all();
                };
            }
            // Waits (bounded) for `more` calls after now.
            bool waitForMore(int more)
            {
                std::unique_lock<std::mutex> lock(mutex);
                const int before = calls;
                return called.wait_for(lock, waitBound, [&] { return calls >= before + more; });
            }

            std::mutex mutex;
            std::condition_variable called;
            std::map<int, std::set<std::thread::id>> callers;  // guarded by mutex
            int calls = 0;                                      // guarded by mutex
            std::atomic<int> current{-1};                       // the switch that returned last
            std::atomic<int> late{0};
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
        SwitchRecord record;  // first: outlives the streams that call into it
        PlayingStream streams[2];
        for (PlayingStream& stream : streams)
            ASSERT_TRUE(stream.startAsync().get());

        constexpr int switches = 1000;
        for (int i = 0; i < switches; ++i)
        {
            PlaybackForwarder::instance().watch(&streams[i % 2], record.function(i));
            record.current = i;
        }
        // The last function keeps being called, by its stream alone.
        EXPECT_TRUE(record.waitForMore(100));
        PlaybackForwarder::instance().watch(nullptr, {});
        for (PlayingStream& stream : streams)
            ASSERT_TRUE(stream.stopAsync().get());

        EXPECT_EQ(record.late.load(), 0);
        const std::thread::id playingThreads[2] = {streams[0].playingThread(), streams[1].playingThread()};
        std::lock_guard<std::mutex> lock(record.mutex);
        ASSERT_TRUE(record.callers.count(switches - 1));
        for (const auto& [index, threads] : record.callers)
        {
            SCOPED_TRACE(index);
            EXPECT_EQ(threads, std::set<std::thread::id>{playingThreads[index % 2]});
        }
    }

    namespace
    {
        // One 100-frame, 320 x 240 file per container for the whole program: an mkv at 25 fps, and an ogv,
        // whose rate FFmpeg leaves unknown, so that its stream plays as fast as frames can be read.
        std::string clipPath(const std::string& extension, const std::string& encoder)
        {
            static Testing::TempDir dir;
            const std::string path = dir.path("clip." + extension);
            const Testing::ToolResult result = Testing::runTool(
                {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=320x240:rate=25", "-frames:v", "100", "-c:v", encoder, path});
            return result.status == 0 ? path : std::string();
        }

        const std::string& mkvPath()
        {
            static const std::string path = clipPath("mkv", "libx264");
            return path;
        }

        const std::string& ogvPath()
        {
            static const std::string path = clipPath("ogv", "libtheora");
            return path;
        }
    } // namespace

    TEST_F(PlaybackForwarderTest, TheWrapperSupportsVideoFileStreamsOnly)
    {
        VideoFileStreamPlaybackWrapper wrapper;
        VideoFileStream file;
        PlayingStream other;
        EXPECT_FALSE(wrapper.supported(nullptr));
        EXPECT_TRUE(wrapper.supported(&file));
        EXPECT_FALSE(wrapper.supported(&other));

        // Anything else is refused without effect.
        EXPECT_FALSE(wrapper.start(&other));
        EXPECT_FALSE(wrapper.running(&other));
        EXPECT_FALSE(wrapper.stop(&other));
        wrapper.setLooping(&other, true);
        EXPECT_FALSE(wrapper.looping(&other));
        EXPECT_FALSE(wrapper.start(nullptr));
        EXPECT_EQ(other.currentState(), Stream::Closed);
        CallCounter counter;
        wrapper.setUpdateGuiCallback(&other, counter.function());
        EXPECT_EQ(PlaybackForwarder::instance().stream(), nullptr);
    }

    TEST_F(PlaybackForwarderTest, TheWrapperStartsAndStopsWaitingAndPassesTheFlagsOn)
    {
        ASSERT_FALSE(mkvPath().empty());
        VideoFileStreamPlaybackWrapper wrapper;
        VideoFileStream file;
        file.setFilename(mkvPath());
        wrapper.setLooping(&file, true);
        EXPECT_TRUE(file.looping());
        EXPECT_TRUE(wrapper.looping(&file));
        wrapper.setPlaySelected(&file, true);
        EXPECT_TRUE(file.playSelected());
        wrapper.setPlaySelected(&file, false);
        EXPECT_FALSE(file.playSelected());

        // A looping file plays on: the state seen right after the calls is theirs.
        EXPECT_TRUE(wrapper.start(&file));
        EXPECT_EQ(file.currentState(), Stream::Running);
        EXPECT_TRUE(wrapper.running(&file));
        EXPECT_TRUE(wrapper.stop(&file));
        EXPECT_EQ(file.currentState(), Stream::Open);
        EXPECT_FALSE(wrapper.running(&file));
        wrapper.setLooping(&file, false);
        EXPECT_FALSE(wrapper.looping(&file));
    }

    TEST_F(PlaybackForwarderTest, TheWrappersCallbackFollowsEveryFrameAndTheEndOfPlayback)
    {
        ASSERT_FALSE(mkvPath().empty());
        VideoFileStreamPlaybackWrapper wrapper;
        VideoFileStream file;
        file.setFilename(mkvPath());
        ASSERT_TRUE(file.openAsync().get());
        std::promise<void> ended;
        std::atomic<int> frames{0};
        auto counted = file.signalStreamData.connect([&](const std::shared_ptr<const StreamData>&) { ++frames; });
        auto states = file.signalStateChanged.connect([&](const Stream::StateChange& change) {
            if (change.oldState == Stream::Stopping && change.newState == Stream::Open)
                ended.set_value();
        });
        CallCounter counter;
        wrapper.setUpdateGuiCallback(&file, counter.function());
        ASSERT_TRUE(wrapper.start(&file));
        // Without looping the file plays to its end and falls back to Open by itself.
        ASSERT_EQ(ended.get_future().wait_for(waitBound), std::future_status::ready);
        EXPECT_EQ(frames.load(), 100);
        EXPECT_TRUE(counter.waitFor(101));
        EXPECT_EQ(counter.calls(), 101);
        counted->disconnect();
        states->disconnect();
    }

    // The fault of the forwarder test above, through the wrapper and two real file streams: both loop an ogv
    // as fast as it decodes while the GUI thread switches the callback between them 1000 times.
    TEST_F(PlaybackForwarderTest, SwitchingTheWrapperBetweenTwoPlayingFilesCallsEachFunctionOnlyFromItsStream)
    {
        ASSERT_FALSE(ogvPath().empty());
        SwitchRecord record;  // first: outlives the streams that call into it
        VideoFileStreamPlaybackWrapper wrapper;
        VideoFileStream files[2];
        std::set<std::thread::id> emitters[2];  // guarded by record.mutex
        std::vector<std::shared_ptr<SignalConnection>> connections;
        for (int s = 0; s < 2; ++s)
        {
            files[s].setFilename(ogvPath());
            files[s].setLooping(true);
            connections.push_back(files[s].signalStreamData.connect([&, s](const std::shared_ptr<const StreamData>&) {
                std::lock_guard<std::mutex> lock(record.mutex);
                emitters[s].insert(std::this_thread::get_id());
            }));
            ASSERT_TRUE(wrapper.start(&files[s]));
        }
        constexpr int switches = 1000;
        for (int i = 0; i < switches; ++i)
        {
            wrapper.setUpdateGuiCallback(&files[i % 2], record.function(i));
            record.current = i;
        }
        EXPECT_TRUE(record.waitForMore(20));
        wrapper.setUpdateGuiCallback(nullptr, {});
        for (VideoFileStream& file : files)
            EXPECT_TRUE(wrapper.stop(&file));
        for (const auto& connection : connections)
            connection->disconnect();

        EXPECT_EQ(record.late.load(), 0);
        std::lock_guard<std::mutex> lock(record.mutex);
        ASSERT_TRUE(record.callers.count(switches - 1));
        for (const auto& [index, threads] : record.callers)
        {
            SCOPED_TRACE(index);
            // Frames only (no state changed while switching), each on a thread its own stream emitted on.
            for (const std::thread::id& thread : threads)
                EXPECT_TRUE(emitters[index % 2].count(thread));
        }
    }
} // namespace Veltrano
