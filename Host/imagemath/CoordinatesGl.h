// The mirror of a coordinates leaf: the pixel's coordinates computed from the fragment's position and the
// evaluator's "layer" uniform (the slice being drawn), with the leaf's coordinate data written as literals.
// Kind 3 is (x, y, layer); channels beyond the third are 1.0, as on the CPU.
#pragma once

#include "Host/imagemath/GlExprInterface.h"

namespace Veltrano::ImageMath::internal
{
    class CoordinatesGl : public GlExprInterface
    {
    public:
        CoordinatesGl() = default;
        CoordinatesGl(const CoordinatesGl&) = default;
        CoordinatesGl& operator=(const CoordinatesGl&) = delete;

        std::string evalString(bool root) const override;
        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
        void getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                      const std::string& prefix) const override;
        void getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                       const std::string& prefix) const override;
        bool setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const override;
        std::vector<GlExprInterface*> children() override { return {}; }
        std::vector<const GlExprInterface*> children() const override { return {}; }

        const std::string& glslName() const { return m_name; }

    private:
        mutable std::string m_name = "uninitialized";
        mutable bool m_declaring = false;
    };
}
