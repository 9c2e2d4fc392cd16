// ValueText: how a typed text reads as a number, a whole number or a flag. Every way a value arrives as text
// (the job's --set and --ui, the settings file, the generic panel, a record's text) reads it here, so that one
// spelling gets one verdict wherever it is typed. The reading never depends on the process locale (a Qt
// application sets LC_NUMERIC from the environment): "1,5" is no number under any locale. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Veltrano
{
    class ValueText
    {
    public:
        // A whole number as sign and magnitude, so that both int64 and uint64 settings read it exactly.
        struct Whole
        {
            bool negative = false; // never for zero ("-0" is 0)
            uint64_t magnitude = 0;
        };

        // The number the whole text spells: decimal digits with an optional "." and exponent ("5", "-0.5", "1.",
        // ".5", "1e3", "2.5E-3"), after at most one sign ("+5" is 5; "+-5", "-+5", "++5" and "--5" are no
        // numbers), or "inf", "infinity", "nan" in any case, signed alike; whether a setting takes those is its
        // own rule. Nothing else: no blanks around it, no hexadecimal ("0x10"), no group or locale separators
        // ("1,5", "1 000"), no other scripts' digits. A number beyond a double's reach either way ("1e400",
        // "1e-400") is no number rather than an infinity or 0 nobody typed.
        static std::optional<double> number(std::string_view text);

        // The whole number the text spells: a number() with no fraction ("5", "-5", "5.", "5.0", "5e0", "1e3",
        // "2.5e1"), exactly, from -(2^64 - 1) to 2^64 - 1. Digits alone are read exactly beyond 2^53 too
        // ("18446744073709551615"); a whole number spelled with a point or exponent is read through a double, so
        // beyond 2^53 it is the double nearest the text. Nullopt for a fraction, an infinity, NaN and anything
        // number() refuses.
        static std::optional<Whole> wholeNumber(std::string_view text);
        // The whole number a double holds: nullopt for a fraction, an infinity, NaN and from 2^64 on either way.
        static std::optional<Whole> wholeNumber(double value);

        // A flag: exactly "true" or "false". "1", "0", "yes" and "True" are no flags: the settings file has only
        // ever written true and false, and a flag read two ways would judge one spelling twice.
        static std::optional<bool> flag(std::string_view text);
    };
} // namespace Veltrano
