/*
 * Formats a stored system_clock instant as text. Each formatter converts it afresh to local
 * calendar fields, so the time zone in force at the call decides the result. strftime writes the
 * date and time; the fraction and the offset are computed separately.
 */
#include "Host/core/DateTime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace Veltrano::DateTime
{
    namespace
    {
        std::tm local(std::chrono::system_clock::time_point time)
        {
            const std::time_t t = std::chrono::system_clock::to_time_t(time);
            std::tm out{};
            localtime_r(&t, &out);
            return out;
        }

        std::string format(const std::tm& tm, const char* pattern)
        {
            char buffer[64];
            // strftime returns 0 when the text does not fit, which gives an empty string.
            const size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
            return std::string(buffer, n);
        }
    }

    TimePoint::TimePoint() : m_time(std::chrono::system_clock::now())
    {
    }

    std::string TimePoint::formatDateDicom() const
    {
        return format(local(m_time), "%Y%m%d");
    }

    std::string TimePoint::formatTimeDicom() const
    {
        const auto sinceEpoch = m_time.time_since_epoch();
        // floor rounds towards the past, so the fraction stays within 0 to 999999 even before
        // 1970: -0.25 s gives 750000.
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - std::chrono::floor<std::chrono::seconds>(sinceEpoch))
                .count();
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>(micros));
        return format(local(m_time), "%H%M%S") + fraction;
    }

    std::string TimePoint::timezone() const
    {
        const long offset = local(m_time).tm_gmtoff;
        // The sign is printed separately, so hours and minutes come from the absolute value:
        // -12600 s is 210 minutes, shown as -0330.
        const int minutes = static_cast<int>(std::labs(offset) / 60 % (100 * 60));
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%c%02d%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
        return buffer;
    }

    std::string TimePoint::formatCompact() const
    {
        return format(local(m_time), "%Y%m%d-%H%M%S");
    }
}
