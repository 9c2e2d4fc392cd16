// The two trees of the simulated image stream: builders and the one explicit instantiation for the eight
// element types.
#include "Stream/imagemath/Expressions.h"

#include <algorithm>
#include <cmath>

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

    std::optional<PixelBox> discOverlayBox(const SharedImage& image, const Coordinates<SharedImage>& coordinates,
                                           const std::array<double, 3>& centre, double r2, double weight,
                                           double outside)
    {
        const ImageDescriptor d = image.descriptor();
        switch (d.pixelType)
        {
        case PixelType::Byte:
        case PixelType::UByte:
        case PixelType::Short:
        case PixelType::UShort:
        case PixelType::Int:
        case PixelType::UInt: break;
        default: return std::nullopt;
        }
        // Outside the disc the element becomes store(read(v) + w x o): with o = 0 and w finite, w x o is a zero,
        // and an integer read without shift or scale comes back from the store as it was.
        if (d.shift != 0.0 || d.scale != 1.0 || outside != 0.0 || !std::isfinite(weight) || !std::isfinite(r2) ||
            !coordinates.yieldsPixelIndex())
            return std::nullopt;
        for (double c : centre)
            if (!std::isfinite(c))
                return std::nullopt;
        // A pixel is inside only where its term along each axis, (index - centre)^2 (the sum of non-negative
        // terms, rounded, is at least each of them), is below r2. The GPU rounds the centre, r2 and each step to
        // single precision: relative errors of 2^-24 each, which a relative margin of 10^-6 on the reach and an
        // absolute one of 2 pixels cover with room (and the double-precision CPU all the more).
        const double radius = std::sqrt(std::max(r2, 0.0));
        const int sizes[3] = {d.width, d.height, d.slices};
        const int axes = coordinates.imgDesc().channels;
        int low[3], high[3];
        for (int a = 0; a < 3; ++a)
        {
            if (a >= axes)
            {
                // An axis the distance does not take in.
                low[a] = 0;
                high[a] = sizes[a];
                continue;
            }
            const double reach = radius * (1.0 + 1e-6) + 1e-6 * std::fabs(centre[a]) + 2.0;
            // Clamped first: far outside values do not fit an int.
            const double from = std::clamp(std::ceil(centre[a] - reach), -1.0, static_cast<double>(sizes[a]));
            const double to = std::clamp(std::floor(centre[a] + reach) + 1.0, -1.0, static_cast<double>(sizes[a]));
            low[a] = static_cast<int>(from);
            high[a] = static_cast<int>(to);
        }
        return PixelBox{low[0], low[1], low[2], high[0], high[1], high[2]}.clippedTo(sizes[0], sizes[1], sizes[2]);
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
