/*
 * Carries a sample's two timestamps through copying and through a Properties record. configuration
 * writes them under the same keys that configure reads, so the two must change together. Both let
 * Configurable handle its part first and do nothing when given no record.
 */
#include "Host/data/components/TimestampDataComponent.h"

#include "Host/config/Properties.h"

namespace Veltrano
{
    TimestampDataComponent::TimestampDataComponent(uint64_t device, uint64_t arrival)
        : device(device), arrival(arrival)
    {
    }

    TimestampDataComponent::TimestampDataComponent(const TimestampDataComponent& other)
        : DataComponent<TimestampDataComponent>(other), device(other.device), arrival(other.arrival)
    {
    }

    TimestampDataComponent& TimestampDataComponent::operator=(const TimestampDataComponent& other)
    {
        // A hand-written assignment does not assign its bases by itself, so the Configurable part
        // is copied explicitly.
        Configurable::operator=(other);
        device = other.device;
        arrival = other.arrival;
        return *this;
    }

    TimestampDataComponent::~TimestampDataComponent() = default;

    void TimestampDataComponent::configure(const Properties* record)
    {
        if (!record)
            return;
        Configurable::configure(record);
        record->param("device", device);
        record->param("arrival", arrival);
    }

    void TimestampDataComponent::configuration(Properties* record) const
    {
        if (!record)
            return;
        Configurable::configuration(record);
        record->setParam("device", device);
        record->setParam("arrival", arrival);
    }
}
