// Test-only support for the tracking display tests: a tracking stream whose worker thread emits the frames the
// test posts (or frames a generator makes at a fixed period), instruments made from a few numbers, and a
// bounded wait that runs the GUI thread's event loop until a condition holds.
#pragma once

#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <Eigen/Core>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    constexpr std::chrono::seconds waitBound(10);

    inline Eigen::Matrix4d translation(double x, double y = 0.0, double z = 0.0)
    {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 3) = x;
        m(1, 3) = y;
        m(2, 3) = z;
        return m;
    }

    inline TrackingInstrument instrument(const std::string& id, const Eigen::Matrix4d& pose, double quality = 1.0,
                                         uint64_t timestamp = 0)
    {
        TrackingInstrument t(TrackerID(id, "", "name-" + id), true);
        t.matrix = pose;
        t.quality = quality;
        t.timestamp = timestamp;
        return t;
    }

    // Runs the calling (GUI) thread's events until `done` holds or the bound passes; returns `done()`.
    inline bool processEventsUntil(const std::function<bool()>& done,
                                   std::chrono::milliseconds bound = std::chrono::milliseconds(waitBound))
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return done();
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        }
        return true;
    }

    // A tracking stream whose worker emits posted frames in order. Its instrument list (instruments()) is the
    // one of the newest emitted frame. The frame's arrival time is the posted one (0: the worker's clock).
    class WorkerTrackingStream : public TrackingStream
    {
    public:
        using Generator = std::function<std::vector<TrackingInstrument>(int frame)>;

        WorkerTrackingStream() : TrackingStream("Worker tracking stream") {}
        ~WorkerTrackingStream() override { closeAsync().wait_for(waitBound); }

        // Starts the worker; true once running.
        bool run() { return startAsync().wait_for(waitBound) == std::future_status::ready && startAsync().get(); }

        // Queues a frame; the future is ready once the worker emitted it (all slots returned).
        std::shared_future<void> post(std::vector<TrackingInstrument> instruments, uint64_t arrivalMs = 0)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back({std::move(instruments), arrivalMs, {}});
            return m_queue.back().emitted.get_future().share();
        }
        // Posts and waits (bounded) for the emission; false when it did not happen in time.
        bool deliver(std::vector<TrackingInstrument> instruments, uint64_t arrivalMs = 0)
        {
            return post(std::move(instruments), arrivalMs).wait_for(waitBound) == std::future_status::ready;
        }

        // Emits generator(0), generator(1), ... every `period` until stopGenerating or `count` frames.
        void generate(Generator generator, std::chrono::microseconds period, int count = -1)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_generator = std::move(generator);
            m_period = period;
            m_remaining = count;
            m_generated = 0;
        }
        void stopGenerating()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_generator = nullptr;
        }
        int generated() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_generated;
        }

        std::vector<TrackingInstrument> devices() const override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_current;
        }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }

        NextCall doWork() override
        {
            const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            Pending next;
            bool have = false;
            std::vector<TrackingInstrument> generated;
            bool generate = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_queue.empty())
                {
                    next = std::move(m_queue.front());
                    m_queue.pop_front();
                    have = true;
                    m_current = next.instruments;
                }
                else if (m_generator && m_remaining != 0 && now >= m_nextGenerated)
                {
                    generated = m_generator(m_generated++);
                    if (m_remaining > 0)
                        --m_remaining;
                    m_nextGenerated = now + m_period;
                    m_current = generated;
                    generate = true;
                }
            }
            if (have)
            {
                sendFrame(next.instruments, next.arrival);
                next.emitted.set_value();
                return NextCall(std::optional<TimePoint>());
            }
            if (generate)
                sendFrame(generated, 0);
            // Polls for posted frames every millisecond; a generator sets its own pace.
            return NextCall(std::optional<TimePoint>(now + std::chrono::milliseconds(1)));
        }

    private:
        struct Pending
        {
            std::vector<TrackingInstrument> instruments;
            uint64_t arrival = 0;
            std::promise<void> emitted;
        };

        void sendFrame(const std::vector<TrackingInstrument>& instruments, uint64_t arrival)
        {
            auto frame = std::make_shared<TrackingStreamData>(this, instruments);
            if (arrival == 0)
                arrival = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
            frame->setTimestampArrival(arrival);
            signalStreamData.emitSignal(frame);
        }

        mutable std::mutex m_mutex;
        std::deque<Pending> m_queue;
        std::vector<TrackingInstrument> m_current;
        Generator m_generator;
        std::chrono::microseconds m_period{1000};
        std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> m_nextGenerated{};
        int m_remaining = -1;
        int m_generated = 0;
    };
} // namespace Veltrano::Testing
