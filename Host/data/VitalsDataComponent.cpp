// VitalsDataComponent: series stored per kind.
#include "Host/data/VitalsDataComponent.h"

namespace Veltrano
{
    VitalsDataComponent::~VitalsDataComponent() = default;

    void VitalsDataComponent::addTimeSeries(TimeSeries series, Kind kind)
    {
        m_series[kind].push_back(std::move(series));
    }

    std::vector<VitalsDataComponent::TimeSeries> VitalsDataComponent::timeSeries(Kind kind) const
    {
        const auto it = m_series.find(kind);
        return it == m_series.end() ? std::vector<TimeSeries>{} : it->second;
    }
}
