// Vital signs attached to a frame or a data item: time series of (system-clock time in microseconds, value)
// samples, grouped by kind, each kind holding one or more series. Not synchronised (a component is).
#pragma once

#include "Host/data/DataComponent.h"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

namespace Veltrano
{
    class VitalsDataComponent : public DataComponent<VitalsDataComponent>
    {
    public:
        // The kind of a series; 0 is the ECG.
        enum Kind : int
        {
            ECG = 0,
        };
        using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
        using Sample = std::pair<TimePoint, double>;
        using TimeSeries = std::vector<Sample>;

        VitalsDataComponent() = default;
        VitalsDataComponent(const VitalsDataComponent&) = default;
        // The samples only: the component has no parameters.
        VitalsDataComponent& operator=(const VitalsDataComponent& other)
        {
            m_series = other.m_series;
            return *this;
        }
        ~VitalsDataComponent() override;

        std::string id() const override { return "VitalsDataComponent"; }

        // Appends a series of that kind (empty ones included: a frame that carried no new sample).
        void addTimeSeries(TimeSeries series, Kind kind);
        // The series of that kind, in the order added; empty when there is none.
        std::vector<TimeSeries> timeSeries(Kind kind) const;
        // Appends one sample to the series `series` of that kind, creating the series (empty ones before it
        // included) as needed.
        void add(TimePoint time, double value, Kind kind, int series = 0);
        // The first and last time of every non-empty series of that kind, in series order.
        std::vector<std::pair<TimePoint, TimePoint>> timestampRanges(Kind kind) const;
        // Drops every sample, of every kind, older than `oldest`; the (possibly empty) series stay.
        void trim(TimePoint oldest);

    private:
        std::map<int, std::vector<TimeSeries>> m_series;
    };
}
