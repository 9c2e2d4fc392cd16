// The two expression trees of the simulated image stream, named once as types, with their builders, and
// instantiated for the eight element types in Expressions.cpp (nowhere else).
//
// Checker pattern: per pixel a x (s x n), n being the number of axes along which the pixel lies in the part of
// its cell (size q) beyond the threshold t, counted in single precision; the same in every channel. It does not
// read the image.
// Disc overlay: per element v + w x sel, v the image's own value there; sel is (d2 / r2') x h + colour[idx[c]]
// inside the disc (d2 < r2, d2 the squared distance of the pixel from the centre over the coordinates' axes)
// and o outside. It reads the image it is assigned to.
#pragma once

#include "Stream/imagemath/Array.h"
#include "Stream/imagemath/BinaryOpTpl.h"
#include "Stream/imagemath/BroadcastChannelsTpl.h"
#include "Stream/imagemath/CastWrapperTpl.h"
#include "Stream/imagemath/ChannelReductionTpl.h"
#include "Stream/imagemath/ChannelSwizzleViewTpl.h"
#include "Stream/imagemath/ChannelWiseScalar.h"
#include "Stream/imagemath/Coordinates.h"
#include "Stream/imagemath/DeviceStrategyWrapperTpl.h"
#include "Stream/imagemath/ImgOps.h"
#include "Stream/imagemath/Scalar.h"
#include "Stream/imagemath/SelectTpl.h"
#include "Stream/imagemath/UnaryOpTpl.h"

#include <array>
#include <optional>
#include <vector>

namespace Veltrano::ImageMath
{
    namespace detail
    {
        using namespace internal;
        using S = Scalar<double>;
        using Coords = Coordinates<SharedImage>;
        using Quotient = BinaryOpTpl<ImgOps::divide, Coords, S>;
        using Fraction = BinaryOpTpl<ImgOps::minus, Quotient, CastWrapperTpl<CastWrapperTpl<Quotient, int>, float>>;
        using Steps = ChannelReductionTpl<ImgOps::add, CastWrapperTpl<BinaryOpTpl<ImgOps::greater, Fraction, S>, float>>;
        using Levels = BroadcastChannelsTpl<BinaryOpTpl<ImgOps::mult, Steps, S>>;

        using Distance2 = ChannelReductionTpl<
            ImgOps::add, UnaryOpTpl<ImgOps::pow2, BinaryOpTpl<ImgOps::minus, Coords, ChannelWiseScalar<double, 3>>>>;
        using Shading = BroadcastChannelsTpl<BinaryOpTpl<ImgOps::mult, BinaryOpTpl<ImgOps::divide, Distance2, S>, S>>;
        using Inside = BinaryOpTpl<ImgOps::add, Shading, ChannelSwizzleViewTpl<ChannelWiseScalar<double, 4>>>;
        using Choice = SelectTpl<BinaryOpTpl<ImgOps::less, Distance2, S>, Inside, S>;
    }

    using CheckerPatternExpr =
        internal::DeviceStrategyWrapperTpl<internal::BinaryOpTpl<ImgOps::mult, Scalar<double>, detail::Levels>>;

    using DiscOverlayExpr = internal::DeviceStrategyWrapperTpl<internal::BinaryOpTpl<
        ImgOps::add, Array<SharedImage>, internal::BinaryOpTpl<ImgOps::mult, Scalar<double>, detail::Choice>>>;

    // The checker pattern over `coordinates` (kind 3 of the target image) with amplitude a, cell size q,
    // threshold t and level scale s, broadcast over `channels` channels; root strategy 1.
    CheckerPatternExpr makeCheckerPattern(const Coordinates<SharedImage>& coordinates, double amplitude,
                                          double cellSize, double threshold, double levelScale, int channels);

    // The disc overlay of `image` (read and assigned) with centre m, squared radius r2, divisor r2', shading
    // factor h, colour k picked by `indices` (one entry per channel of the image, each below 4), weight w and
    // outside value o; root strategy 1. Throws std::invalid_argument, before anything is evaluated, when the
    // coordinates have more axes than the centre or an index is 4 or more.
    DiscOverlayExpr makeDiscOverlay(SharedImage& image, const Coordinates<SharedImage>& coordinates,
                                    const std::array<double, 3>& centre, double r2, double r2Divisor, double shading,
                                    const std::array<double, 4>& colour, const std::vector<unsigned long>& indices,
                                    double weight, double outside);

    // The box outside which the disc overlay of `image` (built by makeDiscOverlay with these arguments and
    // assigned to `image` itself) gives every element back as it is stored, so that an assignment restricted
    // to it (Array::restrictTo) leaves the same elements as one over the whole image, on either path. Nothing
    // when that cannot be told: an outside value other than 0, a weight that is not finite, a non-finite centre
    // or radius, coordinates that are not pixel indices, or an image whose stores do not give a read element
    // back exactly (float types: -0 + 0 is +0; a shift or scale other than 0 and 1: rounding). The box holds
    // every pixel whose distance from the centre along one axis is below the radius with a margin for the
    // single-precision arithmetic of the GPU; it may be empty.
    std::optional<PixelBox> discOverlayBox(const SharedImage& image, const Coordinates<SharedImage>& coordinates,
                                           const std::array<double, 3>& centre, double r2, double weight,
                                           double outside);

    extern template Array<SharedImage>& Array<SharedImage>::operator=(const ExprBaseTpl<CheckerPatternExpr>&);
    extern template Array<SharedImage>& Array<SharedImage>::operator=(const ExprBaseTpl<DiscOverlayExpr>&);
#define VELTRANO_IMAGEMATH_EXTERN(T)                                                                              \
    extern template void Array<SharedImage>::assignTyped<T, CheckerPatternExpr>(const CheckerPatternExpr&);      \
    extern template void Array<SharedImage>::assignTyped<T, DiscOverlayExpr>(const DiscOverlayExpr&);
    VELTRANO_IMAGEMATH_EXTERN(char)
    VELTRANO_IMAGEMATH_EXTERN(unsigned char)
    VELTRANO_IMAGEMATH_EXTERN(short)
    VELTRANO_IMAGEMATH_EXTERN(unsigned short)
    VELTRANO_IMAGEMATH_EXTERN(int)
    VELTRANO_IMAGEMATH_EXTERN(unsigned int)
    VELTRANO_IMAGEMATH_EXTERN(float)
    VELTRANO_IMAGEMATH_EXTERN(double)
#undef VELTRANO_IMAGEMATH_EXTERN
}
