// TrackedSharedImageSet: the tracked image set.
#include "Host/image/TrackedSharedImageSet.h"

namespace Veltrano
{
    TrackedSharedImageSet::TrackedSharedImageSet(const std::string& name) : SharedImageSet(name) {}

    TrackedSharedImageSet::~TrackedSharedImageSet() = default;
}
