// The number of CPUs the calling process may run on: its affinity mask (taskset, a container's cpuset), which
// std::thread::hardware_concurrency() does not see. Sets of worker threads sized by it do not oversubscribe a
// process confined to a few of the machine's cores. Any thread may call it.
#pragma once

namespace Veltrano::Threading
{
    // At least 1; the machine's count when the mask cannot be read.
    int usableCpus();
}
