// A set of bits of an enumeration, 32 bits wide: Flags<InstrumentModification>, SharedImage::CloneOptions and
// the algorithm attributes. Plain value type; not atomic.
#pragma once

#include <cstdint>
#include <type_traits>

namespace Veltrano
{
    // Enumerators count as masks, not bit positions: one with the value 4 stands for bit 2.
    template <typename E>
    class Flags
    {
        static_assert(std::is_enum<E>::value, "Flags holds the bits of an enumeration");

    public:
        constexpr Flags() = default;
        constexpr Flags(E flag) : m_value(static_cast<uint32_t>(flag)) {}
        // Explicit, so that a plain integer does not silently become a set. Bits without an
        // enumerator are kept.
        constexpr explicit Flags(uint32_t value) : m_value(value) {}

        constexpr uint32_t value() const { return m_value; }
        constexpr bool empty() const { return m_value == 0; }
        // Whether every bit of the flag is set (a zero flag is never set).
        constexpr bool test(E flag) const
        {
            const uint32_t f = static_cast<uint32_t>(flag);
            // Comparing with f rather than with zero makes a flag of several bits need them all:
            // value 1 tested for 3 gives 1, not 3, so false.
            return f != 0 && (m_value & f) == f;
        }
        constexpr explicit operator bool() const { return m_value != 0; }

        constexpr Flags& set(E flag, bool on = true)
        {
            // Clearing takes out each bit of the flag, even one shared with another flag: 7
            // without 3 leaves 4.
            m_value = on ? (m_value | static_cast<uint32_t>(flag)) : (m_value & ~static_cast<uint32_t>(flag));
            return *this;
        }
        constexpr Flags& remove(E flag) { return set(flag, false); }

        constexpr Flags operator|(Flags o) const { return Flags(m_value | o.m_value); }
        constexpr Flags operator&(Flags o) const { return Flags(m_value & o.m_value); }
        constexpr Flags operator|(E o) const { return *this | Flags(o); }
        // Gives the overlap, which is true on a partial match where test() is false: 1 & 3 leaves
        // 1.
        constexpr Flags operator&(E o) const { return *this & Flags(o); }
        constexpr Flags& operator|=(Flags o) { m_value |= o.m_value; return *this; }
        constexpr Flags& operator&=(Flags o) { m_value &= o.m_value; return *this; }
        constexpr bool operator==(Flags o) const { return m_value == o.m_value; }
        constexpr bool operator!=(Flags o) const { return m_value != o.m_value; }

    private:
        uint32_t m_value = 0;
    };
}
