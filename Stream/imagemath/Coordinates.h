// A coordinates leaf: per pixel the coordinates that its coordinate data describes (see CoordinateType).
// Over a SharedImage it is built from the image; the CPU path converts it to a leaf over the typed memory
// image, which holds its own copy of the coordinate data and never reads the image.
#pragma once

#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Host/imagemath/CoordinatesGl.h"
#include "Host/imagemath/CoordinatesImpl.h"
#include "Host/imagemath/ExprInterface.h"
#include "Stream/imagemath/ElementConversion.h"
#include "Stream/imagemath/ExprBaseTpl.h"

#include <cmath>

namespace Veltrano::ImageMath
{
    // Computes one coordinate channel per call from the inherited coordinate data. Both
    // constructors hand that data to the base and then cache whether the plain index is the
    // answer. value() tests this first, then the single-row form, and only then switches on the
    // kind. Conversion feeds the same data to the second constructor.
    template <typename Image>
    class Coordinates : public ExprBaseTpl<Coordinates<Image>>,
                        public ExprInterface,
                        public internal::CoordinatesImpl,
                        public internal::CoordinatesGl
    {
    public:
        Coordinates(const SharedImage& image, CoordinateType kind)
            : internal::CoordinatesImpl(image, kind), m_pixelIndex(yieldsPixelIndex())
        {
        }
        Coordinates(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> matrices,
                    std::vector<Eigen::Matrix4d> matrices2, const Eigen::Vector4d& vector, bool flag,
                    CoordinateType kind)
            : internal::CoordinatesImpl(std::move(descriptors), std::move(matrices), std::move(matrices2), vector, flag,
                                        kind)
            , m_pixelIndex(yieldsPixelIndex())
        {
        }
        Coordinates(const Coordinates&) = default;

        // Needs at least one descriptor, since front() of an empty vector is undefined.
        ImageDescriptor imgDesc() const override { return descriptors.front(); }
        int32_t numImgs() const override { return static_cast<int32_t>(descriptors.size()); }
        int32_t deviceStrategy() const override { return 2; }

        template <typename T>
        Coordinates<const TypedImage<T>> convertToMemImgExpr() const
        {
            return Coordinates<const TypedImage<T>>(descriptors, matrices, matrices2, vector, flag, kind);
        }

        VELTRANO_IMAGEMATH_INLINE double value(const internal::Position& p) const
        {
            // The position's own request for pixel indices overrides the leaf's kind and its row.
            // Channels past z give 1.
            if (p.pixelIndexCoordinates || m_pixelIndex)
                return p.c == 0 ? p.x : (p.c == 1 ? p.y : (p.c == 2 ? p.z : 1.0));
            if (flag)
            {
                // The row form ignores the channel: row (1, 2, 3, 4) at (5, 6, 7) gives (5 + 21) +
                // (12 + 4) = 42. Regrouping the sum could change its rounding.
                const Eigen::Vector4d& r = rows.front();
                return (r[0] * p.x + r[2] * p.z) + (r[1] * p.y + r[3]);
            }
            // Must precede the code below, which indexes per-axis data by channel.
            if (p.c > 2)
                return 1.0;
            const int c = p.c;
            const double index = c == 0 ? p.x : (c == 1 ? p.y : p.z);
            switch (kind)
            {
            case PixelCoordinates: return index;
            // The half shifts to the pixel's centre: factor 0.25 at index 1 gives 0.25 + 0.125 =
            // 0.375.
            case TextureCoordinates: return std::fma(axisFactors[c], index, axisFactors[c] * 0.5);
            case CenteredCoordinates: return centred(c, index);
            default:
            {
                // Without a matrix the identity leaves the centred coordinates unchanged; both
                // branches are references, so no matrix is copied per element.
                const Eigen::Matrix4d& m = matrices.empty() ? identity() : matrices.front();
                const double m0 = centred(0, p.x), m1 = centred(1, p.y), m2 = centred(2, p.z);
                // Row c is at most 2, so the matrix's bottom row is never read and no perspective
                // division takes place.
                return ((m(c, 0) * m0 + m(c, 1) * m1) + m(c, 2) * m2) + m(c, 3);
            }
            }
        }

    private:
        VELTRANO_IMAGEMATH_INLINE double centred(int axis, double index) const
        {
            const ImageDescriptor& d = descriptors.front();
            const int sizes[3] = {d.width, d.height, d.slices};
            // Zero lies in the middle of the axis: size 4 with spacing 2 maps indices 0 to 3 to
            // -3, -1, 1 and 3.
            return d.spacing[axis] * ((index - sizes[axis] * 0.5) + 0.5);
        }
        static const Eigen::Matrix4d& identity()
        {
            static const Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            return m;
        }

        // Kind 3 without the row, the one form this system builds: the index itself, tested first.
        bool m_pixelIndex;
    };
}
