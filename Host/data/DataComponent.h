// DataComponent<Derived>: the usual way to write a component. It supplies clone() and assign() through
// Derived's copy constructor and copy assignment, which must copy every value (parameters included).
#pragma once

#include "Host/data/DataComponentBase.h"

#include <typeinfo>

namespace Veltrano
{
    template <typename Derived>
    class DataComponent : public DataComponentBase
    {
    public:
        std::unique_ptr<DataComponentBase> clone() const override
        {
            return std::make_unique<Derived>(static_cast<const Derived&>(*this));
        }

        bool assign(const DataComponentBase& other) override
        {
            auto* o = dynamic_cast<const Derived*>(&other);
            if (!o || typeid(*o) != typeid(Derived))
                return false;
            if (o != this)
                static_cast<Derived&>(*this) = *o;
            return true;
        }
    };
}
