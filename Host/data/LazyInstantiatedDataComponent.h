// LazyInstantiatedDataComponent: reaching a data item's component of a type that is made on first use. The
// new component is appended to the item's component list, which announces the change. Same threads as the
// component list; the component itself is not synchronised.
#pragma once

#include "Host/data/Data.h"

namespace Veltrano
{
    class LazyInstantiatedDataComponent
    {
    public:
        template <typename T>
        static T& get(Data& data)
        {
            return data.components().getOrCreate<T>();
        }
    };
}
