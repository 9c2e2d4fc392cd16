// Times repeated calls of one operation and reports them now and then: every scoped run adds its wall time,
// and once the interval given to the scoped timer has passed since the last report, the timer logs
// "<name>: <calls> calls, mean <x> ms, max <y> ms" for the runs since then, at its level and in its category.
// A timer may be used from several threads; its figures are kept under its own lock.
#pragma once

#include "Host/core/NotCopyable.h"

#include <chrono>
#include <mutex>
#include <string>

namespace Veltrano
{
    class LoggingTimer : Utils::NotCopyable
    {
    public:
        // `name` opens each report and `category` is its log category. The two flags are kept for callers
        // that pass them; they change nothing here. `logLevel` is the level of the reports.
        LoggingTimer(std::string name, std::string category, bool flag, int logLevel, bool flag2);

        // Times one run from construction to end() or destruction, whichever comes first. `intervalMs` is the
        // least time between two reports, in milliseconds (0: report after every run).
        class ScopedTimer : Utils::NotCopyable
        {
        public:
            ScopedTimer(LoggingTimer& timer, int intervalMs);
            ~ScopedTimer();
            // Ends the run now; later calls do nothing.
            void end();

        private:
            LoggingTimer* m_timer;
            int m_intervalMs;
            std::chrono::steady_clock::time_point m_start;
        };

        const std::string& name() const { return m_name; }
        const std::string& category() const { return m_category; }
        int logLevel() const { return m_logLevel; }
        bool flag() const { return m_flag; }
        bool flag2() const { return m_flag2; }

    private:
        void addRun(std::chrono::steady_clock::duration duration, int intervalMs);

        const std::string m_name;
        const std::string m_category;
        const bool m_flag;
        const int m_logLevel;
        const bool m_flag2;

        std::mutex m_mutex;
        std::chrono::steady_clock::time_point m_lastReport;  // guarded by m_mutex, as are the figures below
        long long m_calls = 0;
        double m_totalMs = 0.0;
        double m_maxMs = 0.0;
    };
}
