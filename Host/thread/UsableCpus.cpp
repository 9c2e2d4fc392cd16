// usableCpus: sched_getaffinity, with a mask large enough for the machine.
#include "Host/thread/UsableCpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace Veltrano::Threading
{
    int usableCpus()
    {
        const int configured = std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
        // The fixed cpu_set_t holds 1024 CPUs; a larger machine needs a larger mask.
        const int capacity = std::max(configured, CPU_SETSIZE);
        cpu_set_t* set = CPU_ALLOC(capacity);
        if (!set)
            return configured;
        const size_t size = CPU_ALLOC_SIZE(capacity);
        CPU_ZERO_S(size, set);
        int count = configured;
        if (sched_getaffinity(0, size, set) == 0)
            count = std::max(CPU_COUNT_S(size, set), 1);
        CPU_FREE(set);
        return count;
    }
}
