/*
 * Counts the log lines that contain a text and lets a test await them, and runs a body under a
 * deadline. The log sink adds to a counter under the mutex and wakes wait(), which sleeps on the
 * same condition variable.
 */
#include "NetworkTestSupport.h"

#include "Host/core/Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace Veltrano::Testing
{
    LogWaiter::LogWaiter(std::string text) : m_text(std::move(text))
    {
        // Added in the body, once the members the callback uses exist.
        m_sinkId = Log::addSink(
            [this](const Log::Record& record) {
                if (record.message.find(m_text) == std::string::npos)
                    return;
                // The count of lines the log held back stands for them all.
                const int lines = static_cast<int>(record.count);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_count += lines;
                }
                m_changed.notify_all();
            },
            true);
    }

    LogWaiter::~LogWaiter()
    {
        // The callback holds this object's pointer, so it must go before the members do.
        Log::removeSink(m_sinkId);
    }

    bool LogWaiter::wait(int count, std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is never reset: after wait(1), a second line is awaited with wait(2).
        return m_changed.wait_for(lock, bound, [&] { return m_count >= count; });
    }

    int LogWaiter::count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

    void runWithWatchdog(const char* what, std::function<void()> body, std::chrono::milliseconds bound)
    {
        std::packaged_task<void()> task(std::move(body));
        auto done = task.get_future();
        std::thread worker(std::move(task));
        if (done.wait_for(bound) != std::future_status::ready)
        {
            std::fprintf(stderr, "watchdog: %s did not return within %lld ms: deadlock\n", what,
                         static_cast<long long>(bound.count()));
            std::fflush(stderr);
            std::abort();
        }
        worker.join();
        // Rethrows in the caller whatever the body threw.
        done.get();
    }
}
