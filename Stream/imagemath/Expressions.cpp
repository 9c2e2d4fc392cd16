// The two trees of the simulated image stream: builders and the one explicit instantiation for the eight
// element types.
#include "Stream/imagemath/Expressions.h"

namespace Veltrano::ImageMath
{
    using namespace detail;

    CheckerPatternExpr makeCheckerPattern(const Coordinates<SharedImage>& coordinates, double amplitude,
                                          double cellSize, double threshold, double levelScale, int channels)
    {
        const S q(cellSize);
        const Quotient quotient(coordinates, q, ImgOps::divide());
        const CastWrapperTpl<CastWrapperTpl<Quotient, int>, float> cell(
            CastWrapperTpl<Quotient, int>(Quotient(coordinates, S(cellSize), ImgOps::divide())));
        const Fraction fraction(quotient, cell, ImgOps::minus());
        const Steps steps(CastWrapperTpl<BinaryOpTpl<ImgOps::greater, Fraction, S>, float>(
                              BinaryOpTpl<ImgOps::greater, Fraction, S>(fraction, S(threshold), ImgOps::greater())),
                          ImgOps::add());
        const Levels levels(BinaryOpTpl<ImgOps::mult, Steps, S>(steps, S(levelScale), ImgOps::mult()), channels);
        return CheckerPatternExpr(
            BinaryOpTpl<ImgOps::mult, S, Levels>(S(amplitude), levels, ImgOps::mult()), 1);
    }

    DiscOverlayExpr makeDiscOverlay(SharedImage& image, const Coordinates<SharedImage>& coordinates,
                                    const std::array<double, 3>& centre, double r2, double r2Divisor, double shading,
                                    const std::array<double, 4>& colour, const std::vector<unsigned long>& indices,
                                    double weight, double outside)
    {
        using Centre = ChannelWiseScalar<double, 3>;
        const Distance2 distance(UnaryOpTpl<ImgOps::pow2, BinaryOpTpl<ImgOps::minus, Coords, Centre>>(
                                     BinaryOpTpl<ImgOps::minus, Coords, Centre>(coordinates, Centre(centre),
                                                                                ImgOps::minus()),
                                     ImgOps::pow2()),
                                 ImgOps::add());
        const BinaryOpTpl<ImgOps::less, Distance2, S> condition(distance, S(r2), ImgOps::less());
        const Shading shade(BinaryOpTpl<ImgOps::mult, BinaryOpTpl<ImgOps::divide, Distance2, S>, S>(
                                BinaryOpTpl<ImgOps::divide, Distance2, S>(distance, S(r2Divisor), ImgOps::divide()),
                                S(shading), ImgOps::mult()),
                            static_cast<int>(indices.size()));
        const Inside inside(shade,
                            ChannelSwizzleViewTpl<ChannelWiseScalar<double, 4>>(ChannelWiseScalar<double, 4>(colour),
                                                                                indices),
                            ImgOps::add());
        const Choice choice(condition, inside, S(outside));
        return DiscOverlayExpr(
            BinaryOpTpl<ImgOps::add, Array<SharedImage>, BinaryOpTpl<ImgOps::mult, S, Choice>>(
                Array<SharedImage>(image), BinaryOpTpl<ImgOps::mult, S, Choice>(S(weight), choice, ImgOps::mult()),
                ImgOps::add()),
            1);
    }

    template Array<SharedImage>& Array<SharedImage>::operator=(const ExprBaseTpl<CheckerPatternExpr>&);
    template Array<SharedImage>& Array<SharedImage>::operator=(const ExprBaseTpl<DiscOverlayExpr>&);
#define VELTRANO_IMAGEMATH_INSTANTIATE(T)                                                                         \
    template void Array<SharedImage>::assignTyped<T, CheckerPatternExpr>(const CheckerPatternExpr&);             \
    template void Array<SharedImage>::assignTyped<T, DiscOverlayExpr>(const DiscOverlayExpr&);
    VELTRANO_IMAGEMATH_INSTANTIATE(char)
    VELTRANO_IMAGEMATH_INSTANTIATE(unsigned char)
    VELTRANO_IMAGEMATH_INSTANTIATE(short)
    VELTRANO_IMAGEMATH_INSTANTIATE(unsigned short)
    VELTRANO_IMAGEMATH_INSTANTIATE(int)
    VELTRANO_IMAGEMATH_INSTANTIATE(unsigned int)
    VELTRANO_IMAGEMATH_INSTANTIATE(float)
    VELTRANO_IMAGEMATH_INSTANTIATE(double)
#undef VELTRANO_IMAGEMATH_INSTANTIATE
}
