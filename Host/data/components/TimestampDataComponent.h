// Both timestamps of one recorded sample: the device's own and the arrival time (milliseconds).
#pragma once

#include "Host/data/DataComponent.h"

#include <cstdint>
#include <string>

namespace Veltrano
{
    // The two times are plain members instead of Parameters, so the copy operations, configure and
    // configuration each name them; a new field has to be added to all of these by hand.
    class TimestampDataComponent : public DataComponent<TimestampDataComponent>
    {
    public:
        TimestampDataComponent() = default;
        TimestampDataComponent(uint64_t device, uint64_t arrival);
        TimestampDataComponent(const TimestampDataComponent& other);
        TimestampDataComponent& operator=(const TimestampDataComponent& other);
        ~TimestampDataComponent() override;

        std::string id() const override { return "TimestampDataComponent"; }

        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;

        // Both start at 0, which nothing here distinguishes from a real time of 0.
        uint64_t device = 0;
        uint64_t arrival = 0;
    };
}
