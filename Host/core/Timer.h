// Timer: measures passed time on the steady clock. stop() freezes the reading until the next start(), which
// begins a new measurement from 0. Tests may replace the clock of every timer (setClockForTesting).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Veltrano
{
    class Timer
    {
    public:
        using Clock = std::function<std::chrono::steady_clock::time_point()>;

        explicit Timer(bool running = true);

        void start();
        void stop();
        bool isRunning() const;
        // Milliseconds since start(), or from start() to stop() once stopped; 0 when never started.
        double passedMilliseconds() const;

        // Replaces the clock of every timer (an empty function restores the steady clock). For tests only.
        static void setClockForTesting(Clock clock);

    private:
        static std::chrono::steady_clock::time_point now();

        mutable std::mutex m_mutex;
        bool m_running = false;
        bool m_started = false;
        std::chrono::steady_clock::time_point m_begin{};
        std::chrono::steady_clock::time_point m_end{};
    };
}
