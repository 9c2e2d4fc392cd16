// Vital signs attached to a frame or a data item: time series of (system-clock time in microseconds, value)
// samples, grouped by kind. This stand-in keeps only what the simulated image stream writes and tests read:
// whole series added at once, and the series of one kind read back. Not synchronised (a component is).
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

    private:
        std::map<int, std::vector<TimeSeries>> m_series;
    };
}
