// Image: the representation base.
#include "Host/image/Image.h"

namespace Veltrano
{
    Image::~Image() = default;

    void Image::setSpacing(const Eigen::Vector3d& spacing, bool isMetric)
    {
        m_descriptor.spacing = spacing;
        m_descriptor.isMetric = isMetric;
    }

    bool Image::compatible(const Image& a, const Image& b, bool ignoreType, bool ignoreChannels, bool ignoreSpacing)
    {
        const ImageDescriptor& x = a.m_descriptor;
        const ImageDescriptor& y = b.m_descriptor;
        // Size and location have no ignore flag, so a difference here always rules the pair out.
        if (x.width != y.width || x.height != y.height || x.slices != y.slices || a.location() != b.location())
            return false;
        if (!ignoreType && x.pixelType != y.pixelType)
            return false;
        if (!ignoreChannels && x.channels != y.channels)
            return false;
        // Spacing is compared exactly and together with the metric flag: equal numbers with
        // differing flags do not match. Shift and scale are not considered.
        return ignoreSpacing || (x.spacing == y.spacing && x.isMetric == y.isMetric);
    }
}
