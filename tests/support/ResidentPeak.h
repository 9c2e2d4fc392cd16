// The largest resident set of this process seen while a probe lives, sampled every 10 ms on a thread of its own
// (a measurement, not a synchronisation): what a test's stalled or hostile peer may make us hold.
#pragma once

#include <atomic>
#include <thread>

namespace Veltrano::Testing
{
    class ResidentPeak
    {
    public:
        ResidentPeak();
        ~ResidentPeak();
        ResidentPeak(const ResidentPeak&) = delete;
        ResidentPeak& operator=(const ResidentPeak&) = delete;

        // The growth of the peak over the resident set at construction, in bytes.
        long long growth() const;
        static long long residentBytes();

    private:
        const long long m_start;
        std::atomic<long long> m_peak;
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };
}
