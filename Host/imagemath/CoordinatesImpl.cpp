// CoordinatesImpl: the derived factors and rows, and the query over a tree's coordinates leaves.
#include "Host/imagemath/CoordinatesImpl.h"

#include "Host/image/SharedImage.h"
#include "Host/imagemath/GlExprInterface.h"

#include <stdexcept>

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // Works on a copy, so the image keeps its own channel count; the 3 is one channel for each
        // axis.
        ImageDescriptor coordinateDescriptor(const SharedImage& image)
        {
            ImageDescriptor d = image.descriptor();
            d.channels = 3;
            return d;
        }
    }

    // Delegates to the constructor from parts, so the derived factors and rows are filled in here
    // as well. The zero vector produces a zero row, which goes unread while the flag is off.
    CoordinatesImpl::CoordinatesImpl(const SharedImage& image, CoordinateType kind)
        : CoordinatesImpl({coordinateDescriptor(image)}, {Eigen::Matrix4d::Identity()}, {}, Eigen::Vector4d::Zero(),
                          false, kind)
    {
    }

    CoordinatesImpl::CoordinatesImpl(std::vector<ImageDescriptor> descriptors_, std::vector<Eigen::Matrix4d> matrices_,
                                     std::vector<Eigen::Matrix4d> matrices2_, const Eigen::Vector4d& vector_,
                                     bool flag_, CoordinateType kind_)
        : descriptors(std::move(descriptors_))
        , kind(kind_)
        , matrices(std::move(matrices_))
        , matrices2(std::move(matrices2_))
        , vector(vector_)
        , flag(flag_)
    {
        // Must come before derive(), which reads the first descriptor. It tests the member because
        // the parameter has already been moved from.
        if (descriptors.empty())
            throw std::invalid_argument("CoordinatesImpl: no descriptor");
        derive();
    }

    CoordinatesImpl::~CoordinatesImpl() = default;

    void CoordinatesImpl::derive()
    {
        const ImageDescriptor& d = descriptors.front();
        const int sizes[3] = {d.width, d.height, d.slices};
        // A width of 4 gives the factor 0.25; a size of zero or less gives 1.0, which avoids
        // dividing by zero.
        for (int a = 0; a < 3; ++a)
            axisFactors[a] = sizes[a] > 0 ? 1.0 / sizes[a] : 1.0;
        const Eigen::Matrix4d m = matrices.empty() ? Eigen::Matrix4d::Identity() : matrices.front();
        // Folds vector and matrix into one row, so a pixel costs a single dot product. With the
        // identity and the vector (0, 0, 1, 0) the row stays (0, 0, 1, 0), and each channel yields
        // the slice index.
        rows = {(vector.transpose() * m).transpose()};
    }

    // Depth-first over the mirrors, stopping at the first leaf that yields something else. A node
    // without coordinate data passes if its children do, so a constant, having none, counts as
    // true.
    bool onlyPixelIndexCoordinates(const GlExprInterface& root)
    {
        // A coordinates leaf's mirror and its data are parts of one node object.
        if (const auto* leaf = dynamic_cast<const CoordinatesImpl*>(&root))
            return leaf->yieldsPixelIndex();
        for (const GlExprInterface* child : root.children())
            if (!onlyPixelIndexCoordinates(*child))
                return false;
        return true;
    }
}
