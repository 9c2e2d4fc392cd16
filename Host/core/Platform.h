// Platform helpers of the host framework: what differs between compilers and operating systems.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

namespace Veltrano::Platform
{
    // The readable, namespace-qualified name of a type ("Veltrano::StreamSettings"); empty when the name
    // cannot be demangled.
    std::optional<std::string> demangleTypeName(const std::type_info& type);

    // The machine's memory at one moment, from /proc/meminfo.
    struct MemoryInfo
    {
        uint64_t totalBytes = 0;
        uint64_t availableBytes = 0;
        // Set only by an injected ratio (tests); then usageRatio() returns it as it is.
        std::optional<double> injectedRatio;

        // 1 - available / total; 0 when the total is unknown.
        double usageRatio() const;
    };

    // Reads /proc/meminfo through a descriptor kept open for the process (one pread per call), so the query
    // is cheap enough for every recorded frame.
    MemoryInfo memoryInfo();

    // Lets the calling thread's timed waits end as close after their time as the scheduler allows, rather than up
    // to the kernel's default slack of 50 us later (Linux timer slack, set once per thread). For threads that
    // pace frames by sleeping instead of spinning.
    void useLeastTimerSlack();

    // Makes memoryInfo() report the ratios of this function instead of the machine's (an empty function
    // restores the machine's). For tests only.
    void setMemoryUsageForTesting(std::function<double()> ratio);
} // namespace Veltrano::Platform
