// Interface of objects that make independent copies of themselves through a base pointer (the payloads of
// the instrument store, for instance). The copy is owned by the caller and has the caller's dynamic type.
#pragma once

#include <memory>

namespace Veltrano
{
    class Clonable
    {
    public:
        virtual ~Clonable() = default;
        // A new object of the same concrete type with equal values; callers cast it to the type they hold.
        virtual std::unique_ptr<Clonable> clone() const = 0;
    };
}
