#include "Host/data/components/TimestampDataComponent.h"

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
        Configurable::operator=(other);
        device = other.device;
        arrival = other.arrival;
        return *this;
    }

    TimestampDataComponent::~TimestampDataComponent() = default;
}
