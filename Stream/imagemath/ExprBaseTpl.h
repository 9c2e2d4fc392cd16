// The empty base that marks a type as an expression node, so that operators and assignments accept any node
// type as a template argument and recover the concrete type without a virtual call.
#pragma once

namespace Veltrano::ImageMath
{
    template <typename Derived>
    class ExprBaseTpl
    {
    public:
        const Derived& derived() const { return static_cast<const Derived&>(*this); }
        Derived& derived() { return static_cast<Derived&>(*this); }
    };
}
