// The coordinate data of a coordinates leaf: what the leaf yields for each pixel (see CoordinateType) and the
// descriptor it reports. A plain value: copies are deep, and nothing changes it after construction.
#pragma once

#include "Host/image/ImageDescriptor.h"
#include "Host/imagemath/ImageMathTypes.h"

#include <Eigen/Core>

#include <vector>

namespace Veltrano
{
    class SharedImage;
}

namespace Veltrano::ImageMath::internal
{
    class GlExprInterface;

    class CoordinatesImpl
    {
    public:
        // The coordinates of `image`: its descriptor with 3 channels (one per axis), the identity as world
        // matrix (the stand-in's images carry none), the flag off.
        CoordinatesImpl(const SharedImage& image, CoordinateType kind);
        // From parts: `descriptors` must not be empty (the first one gives the extent, spacing and channel
        // count); `matrices` gives the world matrix of kind 0 (identity when empty); with `flag` set every
        // channel yields the projection of (x, y, z, 1) on the row `vector`^T x matrix.
        CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> matrices,
                        std::vector<Eigen::Matrix4d> matrices2, const Eigen::Vector4d& vector, bool flag,
                        CoordinateType kind);
        virtual ~CoordinatesImpl();
        CoordinatesImpl(const CoordinatesImpl&) = default;
        CoordinatesImpl& operator=(const CoordinatesImpl&) = default;

        // Kind 3 without the flag: every channel c < 3 yields the pixel's index along axis c, any other 1.
        bool yieldsPixelIndex() const { return kind == PixelCoordinates && !flag; }

        // Field order as the element rule reads them.
        std::vector<ImageDescriptor> descriptors;
        CoordinateType kind;
        std::vector<Eigen::Matrix4d> matrices;
        std::vector<Eigen::Matrix4d> matrices2;
        // Kind 2: the factor of each axis, 1 / size.
        double axisFactors[3] = {1.0, 1.0, 1.0};
        // With the flag: the row whose product with (x, y, z, 1) every channel yields.
        std::vector<Eigen::Vector4d> rows;
        Eigen::Vector4d vector;
        bool flag;

    private:
        void derive();
    };

    // Whether every coordinates leaf of the tree below `root` yields the pixel index (true without any leaf).
    // Walks the tree through its mirrors, which every node type has.
    bool onlyPixelIndexCoordinates(const GlExprInterface& root);
}
