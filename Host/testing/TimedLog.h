// Every line the log writes at `level` and above, with when it was written: for tests that count a flood's lines
// over time. The log's level is `level` and stderr stays quiet while the recorder lives. What earlier cases held
// back is written before it starts, so that every key of the log's limit starts afresh within the recording.
#pragma once

#include "Host/core/Log.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace Veltrano::Testing
{
    class TimedLog
    {
    public:
        struct Line
        {
            std::chrono::steady_clock::time_point at;
            Log::Record record;
        };

        explicit TimedLog(int level = 2);
        ~TimedLog();
        TimedLog(const TimedLog&) = delete;
        TimedLog& operator=(const TimedLog&) = delete;

        std::vector<Line> lines() const;

    private:
        mutable std::mutex m_mutex;
        std::vector<Line> m_lines;
        const int m_previousLevel;
        int m_sink = -1;
    };
}
