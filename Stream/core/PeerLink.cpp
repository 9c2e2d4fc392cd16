// PeerLink: only its destructor is defined here.
#include "Stream/core/PeerLink.h"

namespace Veltrano
{
    PeerLink::~PeerLink() = default;
}
