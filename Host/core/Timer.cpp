/*
 * Measures time as the difference between two readings of now(), which uses the replacement clock
 * shared by all timers when one is set and the steady clock otherwise. start() and stop() store
 * their readings under the timer's own mutex. passedMilliseconds() subtracts them, or takes a
 * fresh reading while the timer runs.
 */
#include "Host/core/Timer.h"

namespace Veltrano
{
    namespace
    {
        std::mutex g_clockMutex;
        Timer::Clock g_clock;
    }

    Timer::Timer(bool running)
    {
        if (running)
            start();
    }

    std::chrono::steady_clock::time_point Timer::now()
    {
        {
            // A replacement clock is called with this lock held, so it must not use a Timer
            // itself: the mutex is not recursive.
            std::lock_guard<std::mutex> lock(g_clockMutex);
            if (g_clock)
                return g_clock();
        }
        return std::chrono::steady_clock::now();
    }

    void Timer::setClockForTesting(Clock clock)
    {
        std::lock_guard<std::mutex> lock(g_clockMutex);
        g_clock = std::move(clock);
    }

    void Timer::start()
    {
        // Read before m_mutex is taken, so the clock's lock and the timer's lock are never held
        // together.
        const auto t = now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_begin = t;
        m_running = true;
        m_started = true;
    }

    void Timer::stop()
    {
        const auto t = now();
        std::lock_guard<std::mutex> lock(m_mutex);
        // A repeated stop() keeps the first end: stopped 40 ms after the start and again at 90 ms,
        // the timer still reads 40.
        if (!m_running)
            return;
        m_end = t;
        m_running = false;
    }

    bool Timer::isRunning() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_running;
    }

    double Timer::passedMilliseconds() const
    {
        const auto t = now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started)
            return 0.0;
        const auto end = m_running ? t : m_end;
        return std::chrono::duration<double, std::milli>(end - m_begin).count();
    }
}
