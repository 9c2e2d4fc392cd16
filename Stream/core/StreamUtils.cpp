// Coarse sleep, then a spin through the final millisecond (preciseSleep) or a small part of the wait (preciseWait).
#include "Stream/core/StreamUtils.h"

#include "Host/core/Platform.h"

#include <algorithm>
#include <thread>

namespace Veltrano::StreamUtils
{
    namespace
    {
        constexpr std::chrono::nanoseconds spinPhase(1000000);
        // Below this remainder one sleep is accurate enough; above it the scheduler's lateness grows with
        // the length of the sleep, so the coarse phase approaches its end in steps of four fifths.
        constexpr std::chrono::nanoseconds singleSleepLimit(5000000);
        // The longest spin of preciseWait, and the part of the wait it may take at most: a worker at a high rate
        // (waits of a millisecond) spends a twentieth of its period spinning, not a share that grows with the rate.
        constexpr std::chrono::nanoseconds waitSpinPhase(100000);
        constexpr int waitSpinShare = 20;

        inline void cpuRelax()
        {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
            asm volatile("yield" ::: "memory");
#endif
        }
    }

    void preciseSleep(std::chrono::nanoseconds duration)
    {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        if (duration <= std::chrono::nanoseconds::zero())
            return;
        const auto target = start + duration;

        if (duration > spinPhase)
        {
            const auto coarseEnd = target - spinPhase;
            for (auto now = start; now < coarseEnd; now = Clock::now())
            {
                const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(coarseEnd - now);
                std::this_thread::sleep_for(rest <= singleSleepLimit ? rest : 4 * rest / 5);
            }
        }

        while (Clock::now() < target)
            cpuRelax();
    }

    bool preciseWait(std::chrono::nanoseconds duration, std::mutex& mutex, std::condition_variable& condition,
                     const std::function<bool()>& woken)
    {
        using Clock = std::chrono::steady_clock;
        const auto target = Clock::now() + duration;
        // The timed wait ends close to its time, which the short spin then covers.
        Platform::useLeastTimerSlack();
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (woken())
                return true;
            // The coarse phase of preciseSleep, on the condition variable.
            const auto coarseEnd = target - std::min(waitSpinPhase, duration / waitSpinShare);
            for (auto now = Clock::now(); now < coarseEnd; now = Clock::now())
            {
                const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(coarseEnd - now);
                if (condition.wait_until(lock, now + (rest <= singleSleepLimit ? rest : 4 * rest / 5), woken))
                    return true;
            }
        }
        while (Clock::now() < target)
        {
            if (woken())
                return true;
            cpuRelax();
        }
        return false;
    }
}
