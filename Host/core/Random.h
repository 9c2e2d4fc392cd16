// Pseudo-random numbers. A Generator seeded with a number yields one fixed sequence on every machine: the
// 64-bit Mersenne Twister (std::mt19937_64, whose output the C++ standard fixes) seeded with that number,
// each real drawn from one 64-bit output as lo + (hi - lo) x (output >> 11) x 2^-53. Every operation of a
// generator takes its own lock, so one generator may be shared between threads (the global one is).
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace Veltrano::Random
{
    class Generator
    {
    public:
        explicit Generator(uint64_t seed);
        Generator(const Generator&) = delete;
        Generator& operator=(const Generator&) = delete;

        // A real in [lo, hi) (lo itself when hi == lo).
        double getUniformReal(double lo, double hi);

    private:
        std::mutex m_mutex;
        std::mt19937_64 m_engine;  // guarded by m_mutex
    };

    // The process-wide generator, seeded from std::random_device on first use; any thread.
    Generator& globalGenerator();
}
