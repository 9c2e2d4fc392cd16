// Anchors the vtable of the connection root in the library.
#include "Stream/network/ConnectionBase.h"

namespace Veltrano::Network
{
    ConnectionBase::~ConnectionBase() = default;
}
