#include "Host/core/LogCapture.h"

#if defined(__SANITIZE_THREAD__)
#define VELTRANO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELTRANO_TSAN 1
#endif
#endif
#ifdef VELTRANO_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Veltrano
{
    LogCapture::LogCapture(int level, bool echo)
        : m_previousLevel(Log::g_globalLevel.exchange(level))
    {
#ifdef VELTRANO_TSAN
        // A std::mutex ends without telling ThreadSanitizer, so a capture on the stack slot where an earlier
        // test's lock lived would inherit that lock's order against the log's own and be taken for a deadlock
        // cycle: this lock starts with no history.
        __tsan_mutex_destroy(&m_mutex, 0);
#endif
        // What earlier cases logged does not limit what this one asserts.
        Log::flushHeld();
        m_sinkId = Log::addSink(
            [this](const Log::Record& record) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_records.push_back(record);
            },
            echo);
    }

    LogCapture::~LogCapture()
    {
        Log::removeSink(m_sinkId);
        Log::g_globalLevel.store(m_previousLevel);
    }

    std::vector<Log::Record> LogCapture::records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

    std::vector<Log::Record> LogCapture::recordsAtLeast(int level) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Log::Record> out;
        for (const auto& r : m_records)
            if (r.level >= level)
                out.push_back(r);
        return out;
    }

    std::vector<std::string> LogCapture::messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& r : m_records)
            out.push_back(r.message);
        return out;
    }

    int LogCapture::count(int level, const std::string& category, const std::string& message) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& r : m_records)
            n += r.level == level && r.category == category && r.message == message;
        return n;
    }

    int LogCapture::countContaining(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& r : m_records)
            n += r.message.find(text) != std::string::npos;
        return n;
    }

    void LogCapture::clear()
    {
        // What follows starts afresh, as with a new capture: the log's limit forgets what came before.
        Log::flushHeld();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }
}
