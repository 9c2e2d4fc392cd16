// The mirror of a channel reduction: the operand is held in a local variable of main() (named in the tagging
// pass), and the text folds its components with the operator tag in channel order.
#pragma once

#include "Host/imagemath/GlExprInterface.h"

namespace Veltrano::ImageMath::internal
{
    class ChannelReductionGl : public GlExprInterface
    {
    public:
        ChannelReductionGl() = default;
        ChannelReductionGl(const ChannelReductionGl&) = default;
        ChannelReductionGl& operator=(const ChannelReductionGl&) = delete;

        std::string evalString(bool root) const override;
        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
        void getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                      const std::string& prefix) const override;
        void getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                       const std::string& prefix) const override;
        bool setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const override;
        std::vector<GlExprInterface*> children() override;
        std::vector<const GlExprInterface*> children() const override;

        const std::string& glslName() const { return m_name; }

    private:
        mutable bool m_declaring = false;
        mutable std::string m_name = "uninitialized";
    };
}
