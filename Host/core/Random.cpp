// Random: the seeded generator and the process-wide one.
#include "Host/core/Random.h"

namespace Veltrano::Random
{
    Generator::Generator(uint64_t seed) : m_engine(seed) {}

    double Generator::getUniformReal(double lo, double hi)
    {
        uint64_t bits = 0;
        {
            // Just the draw needs the lock; the arithmetic works on a local copy.
            std::lock_guard<std::mutex> lock(m_mutex);
            bits = m_engine();
        }
        // Keeps the top 53 bits, which a double holds exactly: output 2^63 becomes 2^52 * 2^-53 =
        // 0.5.
        const double unit = static_cast<double>(bits >> 11) * 0x1p-53;
        return lo + (hi - lo) * unit;
    }

    Generator& globalGenerator()
    {
        static Generator generator{std::random_device{}()};
        return generator;
    }
}
