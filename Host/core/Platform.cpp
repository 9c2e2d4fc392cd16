/*
 * Wraps the C++ ABI's type-name demangler and the Linux services for memory figures and timer
 * slack. memoryInfo() fills a snapshot from the injected function if there is one, otherwise from
 * /proc/meminfo, and usageRatio() works on that snapshot alone. The injected function is set and
 * called under one mutex that is not recursive, so it must not call memoryInfo() or
 * setMemoryUsageForTesting() itself.
 */
#include "Host/core/Platform.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Veltrano::Platform
{
    std::optional<std::string> demangleTypeName(const std::type_info& type)
    {
        int status = 0;
        // The demangler returns a buffer from malloc, hence std::free as the deleter.
        std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
        if (status != 0 || !name)
            return std::nullopt;
        return std::string(name.get());
    }
} // namespace Veltrano::Platform

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace Veltrano::Platform
{
    namespace
    {
        std::mutex g_memoryMutex;
        std::function<double()> g_injectedUsage;

        int meminfoDescriptor()
        {
            // Opened on the first call and kept; a failed open is kept too, and is not tried
            // again.
            static const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
            return fd;
        }

        // The value in kB of the line starting with `key`, as bytes; 0 when absent.
        uint64_t field(const char* text, const char* key)
        {
            const char* at = std::strstr(text, key);
            if (!at)
                return 0;
            // For "MemTotal:   16384 kB" this skips the colon and blanks, reads digits up to the
            // next blank and returns 16384 * 1024 = 16777216.
            at += std::strlen(key);
            while (*at == ' ' || *at == ':')
                ++at;
            uint64_t value = 0;
            while (*at >= '0' && *at <= '9')
                value = value * 10 + static_cast<uint64_t>(*at++ - '0');
            return value * 1024;
        }
    }

    double MemoryInfo::usageRatio() const
    {
        if (injectedRatio)
            return *injectedRatio;
        if (totalBytes == 0)
            return 0.0;
        // With 8 GB available of 32 GB the ratio is 0.75.
        return 1.0 - static_cast<double>(availableBytes) / static_cast<double>(totalBytes);
    }

    MemoryInfo memoryInfo()
    {
        MemoryInfo info;
        {
            std::lock_guard<std::mutex> lock(g_memoryMutex);
            if (g_injectedUsage)
            {
                info.injectedRatio = g_injectedUsage();
                return info;
            }
        }
        const int fd = meminfoDescriptor();
        if (fd < 0)
            return info;
        char buffer[4096];
        // Reading at offset 0 leaves the shared descriptor's position alone, so threads can read
        // at the same time. One byte stays free for the terminator that strstr needs.
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
        if (n <= 0)
            return info;
        buffer[n] = '\0';
        info.totalBytes = field(buffer, "MemTotal");
        info.availableBytes = field(buffer, "MemAvailable");
        return info;
    }

    void useLeastTimerSlack()
    {
        // The thread_local initializer makes the call once per thread. The slack is 1 ns because 0
        // would restore the default.
        thread_local const bool set = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
        (void)set;
    }

    void setMemoryUsageForTesting(std::function<double()> ratio)
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        g_injectedUsage = std::move(ratio);
    }
} // namespace Veltrano::Platform
