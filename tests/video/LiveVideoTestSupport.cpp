/*
 * Helpers for running a live video link inside one test process. A server is put on two distinct
 * ports, the remote side's configuration is polled until it fits, and emitted frames are reduced
 * to small records that a test can wait for. The collector's slot and the test's calls meet at one
 * mutex, with a condition variable waking the waiter. The GUI helpers work on the event loop
 * instead: one keeps it turning, the other measures how long it stood still.
 */
#include "LiveVideoTestSupport.h"

#include "Host/image/SharedImage.h"
#include "FreePort.h"
#include "VideoTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>

namespace Veltrano::Testing
{
    std::pair<int, int> twoFreePorts()
    {
        const int video = freePortInRange(20000, 49999);
        int control = freePortInRange(20000, 49999);
        // The two draws are independent and may coincide: 21000 twice means another draw for the
        // control port.
        while (control == video)
            control = freePortInRange(20000, 49999);
        return {video, control};
    }

    std::pair<int, int> serveOnFreePorts(LiveStreamingAlgorithm& server)
    {
        const auto ports = twoFreePorts();
        // Encoder and ports are set before compute so that this run already uses them.
        server.setEncoderId(VideoEncoder::MPEG4);
        server.setVideoTransferPort(ports.first);
        server.setControlTransferPort(ports.second);
        server.compute();
        return ports;
    }

    std::optional<Properties> awaitConfiguration(const RemoteVideoStream& remote,
                                                 const std::function<bool(const Properties&)>& until,
                                                 std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;)
        {
            // A fresh record each round, so no parameter from an earlier answer can satisfy the
            // check.
            Properties configuration;
            remote.configuration(&configuration);
            if (until ? until(configuration) : !configuration.paramsRecursive().empty())
                return configuration;
            // Tested after the condition, so even a zero bound gets one look at the configuration.
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    FrameCollector::FrameCollector(Stream& stream, bool readCounters) : m_readCounters(readCounters)
    {
        m_connection = stream.signalStreamData.connect([this](std::shared_ptr<const StreamData> data) {
            const auto* images = dynamic_cast<const ImageStreamData*>(data.get());
            if (!images || images->size() == 0)
                return;
            const auto image = images->images().front();
            Frame frame;
            const ImageDescriptor d = image->descriptor();
            frame.width = d.width;
            frame.height = d.height;
            frame.channels = d.channels;
            // Smaller frames, or ones without a memory image, are still collected but keep the
            // counter -1.
            if (m_readCounters && d.width >= 256 && d.height >= 64)
            {
                const MemImage* mem = image->mem();
                if (mem)
                    frame.counter = readCounter(static_cast<const uint8_t*>(mem->rawPointer()), d.width, d.channels);
            }
            {
                // Pixels are read before locking; the frame and its arrival time then change
                // together.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.push_back(frame);
                m_lastArrival = std::chrono::steady_clock::now();
            }
            m_condition.notify_all();
        });
    }

    FrameCollector::~FrameCollector()
    {
        // The slot uses the mutex and the vector through this, so it is disconnected before the
        // members go.
        m_connection->disconnect();
    }

    bool FrameCollector::waitFor(size_t count, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested first, so frames that came before the call count too.
        return m_condition.wait_for(lock, bound, [&] { return m_frames.size() >= count; });
    }

    std::vector<FrameCollector::Frame> FrameCollector::frames() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }

    size_t FrameCollector::size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }

    std::optional<std::chrono::steady_clock::time_point> FrameCollector::lastArrival() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastArrival;
    }

    void FrameCollector::clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.clear();
    }

    bool spinGuiUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition())
        {
            if (timer.elapsed() > bound.count())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    GapProbe::GapProbe(std::chrono::milliseconds interval)
    {
        // Starts before the timer: with m_last at 0, the first tick's gap runs from construction.
        m_clock.start();
        m_timer.setInterval(static_cast<int>(interval.count()));
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this]
                         {
                             const qint64 now = m_clock.elapsed();
                             // Ticks at 10, 20 and 95 ms leave 75 here.
                             m_longest = std::max(m_longest, now - m_last);
                             m_last = now;
                             ++m_ticks;
                         });
        m_timer.start();
    }

    void GapProbe::reset()
    {
        // Without this, the next tick's gap would reach back before the reset.
        m_last = m_clock.elapsed();
        m_longest = 0;
        m_ticks = 0;
    }

    qint64 GapProbe::longestUntilNow() const
    {
        // A blocked thread has not run its late tick yet: last tick at 100, now 400, longest 20
        // gives 300. Nothing is stored.
        return std::max(m_longest, m_clock.elapsed() - m_last);
    }
} // namespace Veltrano::Testing
