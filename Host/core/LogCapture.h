// Captures log records for tests that assert exact texts, levels and categories. While a capture lives,
// the global level is 0 (every debug line is built) and stderr stays quiet; both are restored on destruction.
// Records arrive from any thread; the accessors copy under the capture's lock.
#pragma once

#include "Host/core/Log.h"

#include <mutex>
#include <string>
#include <vector>

namespace Veltrano
{
    class LogCapture
    {
    public:
        explicit LogCapture(int level = 0, bool echo = false);
        ~LogCapture();
        LogCapture(const LogCapture&) = delete;
        LogCapture& operator=(const LogCapture&) = delete;

        std::vector<Log::Record> records() const;
        // Records at `level` or above (all records by default).
        std::vector<Log::Record> recordsAtLeast(int level) const;
        std::vector<std::string> messages() const;
        // Number of records with exactly this level, category and message.
        int count(int level, const std::string& category, const std::string& message) const;
        // Number of records whose message contains the text.
        int countContaining(const std::string& text) const;
        void clear();

    private:
        mutable std::mutex m_mutex;
        std::vector<Log::Record> m_records;
        int m_sinkId;
        int m_previousLevel;
    };
}
