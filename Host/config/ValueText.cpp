// ValueText: std::from_chars reads every number, so no locale takes part.
#include "Host/config/ValueText.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace Veltrano
{
    namespace
    {
        // The text after its one '+', which from_chars does not take; a second sign after it makes no number.
        // A '-' is left for from_chars, which refuses a sign after it.
        std::optional<std::string_view> withoutPlus(std::string_view text)
        {
            if (text.empty() || text.front() != '+')
                return text;
            text.remove_prefix(1);
            if (text.empty() || text.front() == '+' || text.front() == '-')
                return std::nullopt;
            return text;
        }
    } // namespace

    std::optional<double> ValueText::number(std::string_view text)
    {
        const std::optional<std::string_view> digits = withoutPlus(text);
        if (!digits || digits->empty())
            return std::nullopt;
        const char* end = digits->data() + digits->size();
        double value = 0;
        const std::from_chars_result read = std::from_chars(digits->data(), end, value);
        if (read.ec != std::errc() || read.ptr != end)
            return std::nullopt;
        return value;
    }

    std::optional<ValueText::Whole> ValueText::wholeNumber(std::string_view text)
    {
        const std::optional<std::string_view> unsignedPart = withoutPlus(text);
        if (!unsignedPart)
            return std::nullopt;
        std::string_view digits = *unsignedPart;
        Whole whole;
        if (!digits.empty() && digits.front() == '-')
        {
            whole.negative = true;
            digits.remove_prefix(1);
        }
        // from_chars of an unsigned type takes no sign, so "--5" and "-+5" end here as no digits.
        const char* end = digits.data() + digits.size();
        if (!digits.empty())
        {
            const std::from_chars_result read = std::from_chars(digits.data(), end, whole.magnitude);
            if (read.ec == std::errc() && read.ptr == end)
            {
                if (whole.magnitude == 0)
                    whole.negative = false;
                return whole;
            }
        }
        const std::optional<double> value = number(text);
        return value ? wholeNumber(*value) : std::nullopt;
    }

    std::optional<ValueText::Whole> ValueText::wholeNumber(double value)
    {
        // 2^64 is the first double that no uint64 holds.
        if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) >= 18446744073709551616.0)
            return std::nullopt;
        Whole whole;
        whole.negative = value < 0; // false for -0.0
        whole.magnitude = static_cast<uint64_t>(std::fabs(value));
        return whole;
    }

    std::optional<bool> ValueText::flag(std::string_view text)
    {
        if (text == "true")
            return true;
        if (text == "false")
            return false;
        return std::nullopt;
    }
} // namespace Veltrano
