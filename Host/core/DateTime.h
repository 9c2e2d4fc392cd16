// Points in wall-clock time and their DICOM texts: the date "YYYYMMDD", the time "HHMMSS.FFFFFF" and the
// offset from UTC "+HHMM" (or "-HHMM"), all in local time.
#pragma once

#include <chrono>
#include <string>

namespace Veltrano
{
    namespace DateTime
    {
        class TimePoint
        {
        public:
            // Now.
            TimePoint();
            explicit TimePoint(std::chrono::system_clock::time_point time) : m_time(time) {}

            std::string formatDateDicom() const;
            std::string formatTimeDicom() const;
            std::string timezone() const;
            // "YYYYMMDD-HHMMSS", for file names.
            std::string formatCompact() const;

            std::chrono::system_clock::time_point time() const { return m_time; }

        private:
            std::chrono::system_clock::time_point m_time;
        };
    }
}
