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
}
