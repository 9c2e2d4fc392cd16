// The empty base that marks a type as an expression node, so that operators and assignments accept any node
// type as a template argument and recover the concrete type without a virtual call. Also the channel count
// that a node's type alone fixes, for the per-element rules that would otherwise branch on it.
#pragma once

#include <type_traits>

namespace Veltrano::ImageMath
{
    template <typename Derived>
    class ExprBaseTpl
    {
    public:
        const Derived& derived() const { return static_cast<const Derived&>(*this); }
        Derived& derived() { return static_cast<Derived&>(*this); }
    };

    namespace internal
    {
        // The channel count of every node of type E whose descriptor can be formed (combining throws for any
        // other), or 0 when only the built node knows it.
        // A node type declares it as `static constexpr int fixedChannels`; types that do not are 0.
        template <typename E, typename = void>
        struct FixedChannels : std::integral_constant<int, 0>
        {
        };
        template <typename E>
        struct FixedChannels<E, std::void_t<decltype(E::fixedChannels)>>
            : std::integral_constant<int, E::fixedChannels>
        {
        };

        // Of two combined operands: combining rejects channel counts that differ unless one of them is 1, so an
        // operand of n > 1 fixed channels fixes the result's n (any other count throws when the tree is built).
        constexpr int combinedFixedChannels(int lhs, int rhs)
        {
            return lhs > 1 ? lhs : (rhs > 1 ? rhs : 0);
        }
    }
}
