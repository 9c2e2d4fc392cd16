#include "Host/algorithm/Algorithm.h"

namespace Veltrano
{
    Algorithm::~Algorithm() = default;

    OwningDataList Algorithm::takeOutput()
    {
        return {};
    }
} // namespace Veltrano
