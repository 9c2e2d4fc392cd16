/*
 * Measures memory growth by polling the kernel's figures: a thread raises m_peak while the object
 * lives, and growth() compares it with the value at construction.
 */
#include "ResidentPeak.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace Veltrano::Testing
{
    // The second field of statm is resident pages, so 2560 pages of 4096 bytes give 10485760. An
    // unreadable file gives 0.
    long long ResidentPeak::residentBytes()
    {
        long long pages = 0;
        long long resident = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r"))
        {
            if (std::fscanf(statm, "%lld %lld", &pages, &resident) != 2)
                resident = 0;
            std::fclose(statm);
        }
        return resident * ::sysconf(_SC_PAGESIZE);
    }

    ResidentPeak::ResidentPeak() : m_start(residentBytes()), m_peak(m_start)
    {
        m_thread = std::thread([this] {
            while (!m_stop.load())
            {
                const long long now = residentBytes();
                if (now > m_peak.load())
                    m_peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    ResidentPeak::~ResidentPeak()
    {
        m_stop = true;
        m_thread.join();
    }

    long long ResidentPeak::growth() const
    {
        // A fresh reading catches a rise since the thread's last sample.
        return std::max(residentBytes(), m_peak.load()) - m_start;
    }
}
