// ByteSize: the unit chosen after rounding, so that the shown number stays below the next step.
#include "Host/core/ByteSize.h"
#include "Host/core/String.h"


namespace Veltrano
{
    std::string ByteSize::toString(uint64_t bytes)
    {
        if (bytes < 1024)
            return std::to_string(bytes) + " B";
        static const char* const units[] = {"KB", "MB", "GB", "TB"};
        constexpr int last = 3;
        double value = static_cast<double>(bytes) / 1024.0;
        int unit = 0;
        // 1023.95 and more would print as "1024.0" with one decimal.
        while (unit < last && value >= 1023.95)
        {
            value /= 1024.0;
            ++unit;
        }
        return String::fixed(value, 1) + " " + units[unit];
    }
}
