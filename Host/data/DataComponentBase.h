// Base of every data component: a configurable piece of extra information attached to a data item, a frame
// or one element of a set (calibrations, display options, vitals). A component is owned by exactly one
// DataComponentList. Components are not synchronised; the list that holds them is.
#pragma once

#include "Host/config/Configurable.h"

#include <memory>
#include <string>

namespace Veltrano
{
    class DataComponentBase : public Configurable
    {
    public:
        DataComponentBase() = default;
        DataComponentBase(const DataComponentBase& other) : Configurable(other) {}
        ~DataComponentBase() override;

        // The component's id, stable across versions; used as the name of its configuration record.
        virtual std::string id() const = 0;
        // An independent copy of the same dynamic type.
        virtual std::unique_ptr<DataComponentBase> clone() const = 0;
        // Copies the content of a component of the same dynamic type; false (nothing copied) for another type.
        // The default assigns the registered parameters.
        virtual bool assign(const DataComponentBase& other);
        // Same dynamic type and the same configuration.
        virtual bool equals(const DataComponentBase& other) const;
    };
}
