/*
 * Keeps one process-wide list of log sinks behind a mutex and calls them in the order they were
 * added. An atomic copy of the list's size lets any() answer without taking that mutex.
 */
#include "Host/core/LogObservers.h"

#include <atomic>
#include <utility>

namespace Veltrano
{
    namespace
    {
        struct Observers
        {
            std::mutex mutex;
            std::vector<std::pair<int, Log::Sink>> entries;
            int nextId = 1;
            // Read without the lock by any(); written under it.
            std::atomic<size_t> count{0};
        };

        Observers& observers()
        {
            static Observers* o = new Observers;  // never destroyed: threads may log during static destruction
            return *o;
        }
    }

    int LogObservers::add(Log::Sink observer)
    {
        Observers& o = observers();
        std::lock_guard<std::mutex> lock(o.mutex);
        // Ids start at 1 and are not reused, so a stale id removes nobody else.
        const int id = o.nextId++;
        o.entries.emplace_back(id, std::move(observer));
        o.count.store(o.entries.size(), std::memory_order_release);
        return id;
    }

    // Waits for a running notify() to finish, since both hold the mutex; an unknown id changes
    // nothing.
    void LogObservers::remove(int id)
    {
        Observers& o = observers();
        std::lock_guard<std::mutex> lock(o.mutex);
        for (auto it = o.entries.begin(); it != o.entries.end(); ++it)
            if (it->first == id)
            {
                o.entries.erase(it);
                break;
            }
        o.count.store(o.entries.size(), std::memory_order_release);
    }

    void LogObservers::notify(const Log::Record& record)
    {
        Observers& o = observers();
        std::lock_guard<std::mutex> lock(o.mutex);
        for (const auto& entry : o.entries)
            entry.second(record);
    }

    bool LogObservers::any()
    {
        // Only a snapshot: the list may change before notify() locks it.
        return observers().count.load(std::memory_order_acquire) > 0;
    }
}
