// The one-process live video link of the tests: a plain image stream that the test drives frame by frame,
// a feeder thread that paces it, and a collector of the frames a remote stream emits.
#pragma once

#include "Host/config/Properties.h"
#include "Host/image/MemImage.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/Signal.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/RemoteVideoStream.h"

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Veltrano::Testing
{
    // Two different free TCP ports in 20000-49999 (the remote stream and the panels refuse ports above 50000):
    // the video port, then the control port.
    std::pair<int, int> twoFreePorts();

    // Serves `server` with the MPEG-4 encoder on two free ports (its compute runs); the video port, then the
    // control port.
    std::pair<int, int> serveOnFreePorts(LiveStreamingAlgorithm& server);

    // An image stream that emits only what the test hands it. Its configuration is a small record the server
    // answers to "configuration" requests; configure records what it was given.
    class ManualImageStream : public ImageStream
    {
    public:
        ManualImageStream() : ImageStream("Manual Image Stream") { setKind(Data::KIND_IMAGE); }
        ~ManualImageStream() override { closeAsync().wait(); }

        void emitImage(const MemImage& image)
        {
            signalStreamData.emitSignal(std::make_shared<ImageStreamData>(this, &image));
        }
        void emitFrame(std::shared_ptr<const StreamData> frame) { signalStreamData.emitSignal(frame); }

        void configure(const Properties* record) override
        {
            if (!record)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_configured.push_back(*record);
            double fps = 0.0;
            if (record->param("fps", fps))
                m_fps = fps;
        }
        void configuration(Properties* record) const override
        {
            if (!record)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            record->setParam("fps", m_fps);
            record->setParam("name", std::string("manual"));
        }
        std::vector<Properties> configured() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_configured;
        }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }

    private:
        mutable std::mutex m_mutex;
        double m_fps = 30.0;
        std::vector<Properties> m_configured;
    };

    // Emits numbered frames at a fixed period from its own thread until destroyed. The period only paces the
    // source; the tests wait on what arrives, never on the clock.
    class FrameFeeder
    {
    public:
        using Make = std::function<std::unique_ptr<MemImage>(int counter)>;

        FrameFeeder(ManualImageStream& stream, Make make, std::chrono::milliseconds period)
            : m_thread([this, &stream, make, period] {
                  for (int counter = 0; !m_stop.load(); ++counter)
                  {
                      auto image = make(counter & 0xffff);
                      // Counted before it is handed over: the frame may be encoded, sent and decoded before
                      // emitImage returns.
                      m_emitted.store(counter + 1);
                      stream.emitImage(*image);
                      std::this_thread::sleep_for(period);
                  }
              })
        {
        }
        ~FrameFeeder()
        {
            m_stop = true;
            m_thread.join();
        }
        int emitted() const { return m_emitted.load(); }

    private:
        std::atomic<bool> m_stop{false};
        std::atomic<int> m_emitted{0};
        std::thread m_thread;
    };

    // A remote video stream whose start lasts until the test releases it or `bound` has passed, so that what
    // happens while it is Starting can be seen. The bound only keeps a start that nobody releases from lasting
    // for good: a caller that waits for the start's future sees it end either way.
    class SlowStartRemoteVideoStream : public RemoteVideoStream
    {
    public:
        explicit SlowStartRemoteVideoStream(std::chrono::milliseconds bound = std::chrono::seconds(1))
            : ImageStream("Remote Camera Stream"), m_bound(bound)
        {
            m_released = m_release.get_future().share();
            m_started = m_entered.get_future().share();
        }
        ~SlowStartRemoteVideoStream() override
        {
            // The start runs this class's startImpl: it must be over before this part goes.
            release();
            if (currentState() == Starting)
                startAsync().wait_for(std::chrono::seconds(10));
            closeAsync().wait_for(std::chrono::seconds(10));
        }

        void release()
        {
            std::call_once(m_releaseOnce, [this] { m_release.set_value(); });
        }
        // Waits (bounded) until a start has begun.
        bool waitUntilStarting(std::chrono::milliseconds bound = std::chrono::seconds(10))
        {
            return m_started.wait_for(bound) == std::future_status::ready;
        }

    protected:
        bool startImpl() override
        {
            std::call_once(m_enteredOnce, [this] { m_entered.set_value(); });
            m_released.wait_for(m_bound);
            return RemoteVideoStream::startImpl();
        }

    private:
        const std::chrono::milliseconds m_bound;
        std::promise<void> m_release;
        std::shared_future<void> m_released;
        std::once_flag m_releaseOnce;
        std::promise<void> m_entered;
        std::shared_future<void> m_started;
        std::once_flag m_enteredOnce;
    };

    // Collects what a stream emits: per frame the first image's size and the counter read from it.
    class FrameCollector
    {
    public:
        struct Frame
        {
            int width = 0;
            int height = 0;
            int channels = 0;
            int counter = -1;
        };

        explicit FrameCollector(Stream& stream, bool readCounters = true);
        ~FrameCollector();

        // Waits (bounded) until at least `count` frames arrived since the last clear; true when they did.
        bool waitFor(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20));
        std::vector<Frame> frames() const;
        size_t size() const;
        void clear();
        // When the last frame arrived (a clear keeps it); none before the first.
        std::optional<std::chrono::steady_clock::time_point> lastArrival() const;

    private:
        std::shared_ptr<SignalConnection> m_connection;
        mutable std::mutex m_mutex;
        std::condition_variable m_condition;
        std::vector<Frame> m_frames;
        std::optional<std::chrono::steady_clock::time_point> m_lastArrival;
        bool m_readCounters;
    };

    // Waits (bounded) until the remote stream's configuration, which is the server's last answer and asked for
    // off the caller's thread, satisfies `until` (without one: holds any parameter); that configuration, or
    // nothing when it did not come.
    std::optional<Properties> awaitConfiguration(const RemoteVideoStream& remote,
                                                 const std::function<bool(const Properties&)>& until = nullptr,
                                                 std::chrono::milliseconds bound = std::chrono::seconds(20));

    // Runs the GUI loop until the condition holds (bounded); true when it did.
    bool spinGuiUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound);

    // Ticks at `interval` on the GUI thread from its construction and keeps the longest distance between two
    // ticks since then or the last reset: what the window would have frozen for.
    class GapProbe
    {
    public:
        explicit GapProbe(std::chrono::milliseconds interval);
        void reset();
        qint64 longest() const { return m_longest; }
        // Also counts the time since the last tick, for a probe read right after the thread was away.
        qint64 longestUntilNow() const;
        int ticks() const { return m_ticks; }

    private:
        QTimer m_timer;
        QElapsedTimer m_clock;
        qint64 m_last = 0;
        qint64 m_longest = 0;
        int m_ticks = 0;
    };
} // namespace Veltrano::Testing
