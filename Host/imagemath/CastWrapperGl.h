// The mirror of a cast node: the operand's text converted to int (truncation toward zero) or float vectors.
#pragma once

#include "Host/imagemath/GlExprInterface.h"

#include <type_traits>

namespace Veltrano::ImageMath::internal
{
    // Keeps only the cast kind. The operand and its channel count are looked up through the
    // enclosing node at each call, so an object of this class works only as part of a node derived
    // from UnaryWrapperBase.
    class CastWrapperGl : public GlExprInterface
    {
    public:
        enum class CastType : int32_t
        {
            Int = 0,
            Float = 1,
        };

        // The cast kind of a C++ target type: int or float.
        template <typename U>
        static constexpr CastType castType()
        {
            // The comparison is exact, so double, unsigned or even const int stops the build here
            // rather than falling through to Float below.
            static_assert(std::is_same_v<U, int> || std::is_same_v<U, float>, "casts go to int or float");
            return std::is_same_v<U, int> ? CastType::Int : CastType::Float;
        }

        explicit CastWrapperGl(CastType type) : m_castType(type) {}
        CastType castKind() const { return m_castType; }

        // Pass root as true only for the outermost node; it starts a fresh naming pass over
        // everything below.
        std::string evalString(bool root) const override;
        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
        void getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                      const std::string& prefix) const override;
        void getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                       const std::string& prefix) const override;
        bool setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const override;
        std::vector<GlExprInterface*> children() override;
        std::vector<const GlExprInterface*> children() const override;

    private:
        // Set by the constructor and changed by no member function; evalString picks between the
        // int and the float constructor by it.
        CastType m_castType;
    };
}
