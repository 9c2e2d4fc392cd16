#include "NetworkTestSupport.h"

#include <future>
#include <thread>

namespace Veltrano::Testing
{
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
        done.get();
    }
}
