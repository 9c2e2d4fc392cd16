// VitalsDataComponent: series stored per kind.
#include "Host/data/VitalsDataComponent.h"

#include <algorithm>

namespace Veltrano
{
    VitalsDataComponent::~VitalsDataComponent() = default;

    void VitalsDataComponent::addTimeSeries(TimeSeries series, Kind kind)
    {
        m_series[kind].push_back(std::move(series));
    }

    std::vector<VitalsDataComponent::TimeSeries> VitalsDataComponent::timeSeries(Kind kind) const
    {
        // find instead of operator[], which would add an unknown kind to the map and cannot be
        // used in a const method.
        const auto it = m_series.find(kind);
        return it == m_series.end() ? std::vector<TimeSeries>{} : it->second;
    }

    void VitalsDataComponent::add(TimePoint time, double value, Kind kind, int series)
    {
        auto& list = m_series[kind];
        if (series < 0)
            return;
        // Writing to series 2 when only one exists grows the list to three and leaves series 1
        // empty.
        if (list.size() <= static_cast<size_t>(series))
            list.resize(static_cast<size_t>(series) + 1);
        list[static_cast<size_t>(series)].emplace_back(time, value);
    }

    std::vector<std::pair<VitalsDataComponent::TimePoint, VitalsDataComponent::TimePoint>>
    VitalsDataComponent::timestampRanges(Kind kind) const
    {
        std::vector<std::pair<TimePoint, TimePoint>> out;
        const auto it = m_series.find(kind);
        if (it == m_series.end())
            return out;
        // Empty series are skipped, so a range's position need not be its series index. The first
        // and last samples bound the times only if they were added in time order.
        for (const TimeSeries& series : it->second)
            if (!series.empty())
                out.emplace_back(series.front().first, series.back().first);
        return out;
    }

    void VitalsDataComponent::trim(TimePoint oldest)
    {
        // Each sample is tested, so their order does not matter; one exactly at `oldest` stays.
        // Emptied series are kept so that series indices remain valid.
        for (auto& [kind, list] : m_series)
            for (TimeSeries& series : list)
                series.erase(std::remove_if(series.begin(), series.end(),
                                            [&](const Sample& s) { return s.first < oldest; }),
                             series.end());
    }
}
