// Anchors the interface's vtable and type information in the library, so dynamic_cast finds it across
// shared libraries.
#include "Stream/network/BoundedOutgoingQueue.h"

namespace Veltrano::Network
{
    BoundedOutgoingQueue::~BoundedOutgoingQueue() = default;
}
