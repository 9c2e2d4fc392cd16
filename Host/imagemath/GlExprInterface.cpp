// GlExprInterface: the defaults, the way back to the node and the naming pass.
#include "Host/imagemath/GlExprInterface.h"

#include "Host/imagemath/ExprInterface.h"

#include <stdexcept>

namespace Veltrano::ImageMath::internal
{
    GlExprInterface::~GlExprInterface() = default;

    bool GlExprInterface::setMagFilter(MagFilter)
    {
        return false;
    }

    bool GlExprInterface::setWrap(Wrap)
    {
        return false;
    }

    const ExprInterface& GlExprInterface::exprInterface() const
    {
        // Every node derives from ExprInterface and from one mirror; the cross cast finds the node.
        const auto* node = dynamic_cast<const ExprInterface*>(this);
        if (!node)
            throw std::logic_error("GlExprInterface: a mirror that is not part of an expression node");
        return *node;
    }

    void tagAndAssignNamesHelper(const GlExprInterface* root, const std::string& prefix)
    {
        if (!root)
            return;
        GlExprInterface::NameMap names;
        GlExprInterface::CounterMap counters;
        // Each mirror passes the call on to its operands, so one call visits every leaf exactly once; a second
        // visit would find the leaf's own entry and clear its declaring flag.
        root->tagAndAssignNames(names, counters, prefix);
    }

    std::string glslFloatType(int channels)
    {
        return channels <= 1 ? std::string("float") : "vec" + std::to_string(channels);
    }
}
