// The CPU bases of the expression nodes that have operands. Each adds to ExprInterface the accessors through
// which the host's mirrors reach a node's operands (as their GL mirrors) and its operator tag. The node
// templates of the engine implement them; they hold the operands themselves.
#pragma once

#include "Host/image/ImageDescriptor.h"
#include "Host/imagemath/ExprInterface.h"
#include "Host/imagemath/ImgOpGl.h"

#include <cstdint>
#include <vector>

namespace Veltrano::ImageMath::internal
{
    class GlExprInterface;

    // An image operand (over a SharedImage or a typed memory image).
    class ArrayBase : public ExprInterface
    {
    };

    class BinaryOpBase : public ExprInterface
    {
    public:
        explicit BinaryOpBase(PixelType valueType) : m_valueType(valueType) {}

        virtual GlExprInterface& lhs() = 0;
        virtual const GlExprInterface& lhs() const = 0;
        virtual GlExprInterface& rhs() = 0;
        virtual const GlExprInterface& rhs() const = 0;
        virtual const ImgOps::BinaryImgOpGl& op() const = 0;

        // The pixel type of the node's values, fixed when the node is built.
        PixelType valueType() const { return m_valueType; }

    private:
        PixelType m_valueType;
    };

    class UnaryOpBase : public ExprInterface
    {
    public:
        explicit UnaryOpBase(PixelType valueType) : m_valueType(valueType) {}

        virtual const GlExprInterface& operand() const = 0;
        virtual GlExprInterface& operand() = 0;
        virtual const ImgOps::UnaryImgOpGl& op() const = 0;

        PixelType valueType() const { return m_valueType; }

    private:
        PixelType m_valueType;
    };

    // Casts and the root wrapper: one operand, no operator.
    class UnaryWrapperBase : public ExprInterface
    {
    public:
        virtual const GlExprInterface& operand() const = 0;
        virtual GlExprInterface& operand() = 0;
    };

    class ChannelReductionBase : public ExprInterface
    {
    public:
        virtual const GlExprInterface& operand() const = 0;
        virtual GlExprInterface& operand() = 0;
        virtual const ImgOps::BinaryImgOpGl& op() const = 0;
    };

    // Swizzle views and broadcasts: output channel c reads channel indices()[c] of the operand.
    class ChannelSwizzleViewBase : public ExprInterface
    {
    public:
        explicit ChannelSwizzleViewBase(std::vector<uint64_t> indices) : m_indices(std::move(indices)) {}

        virtual const GlExprInterface& operand() const = 0;
        virtual GlExprInterface& operand() = 0;

        const std::vector<uint64_t>& indices() const { return m_indices; }

    private:
        std::vector<uint64_t> m_indices;
    };

    // Per pixel, the first alternative (lhs) where the condition holds, else the second (rhs).
    class SelectBase : public ExprInterface
    {
    public:
        virtual GlExprInterface& lhs() = 0;
        virtual const GlExprInterface& lhs() const = 0;
        virtual GlExprInterface& rhs() = 0;
        virtual const GlExprInterface& rhs() const = 0;
        virtual GlExprInterface& condition() = 0;
        virtual const GlExprInterface& condition() const = 0;
    };
}
