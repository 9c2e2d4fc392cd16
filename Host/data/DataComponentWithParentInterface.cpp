// DataComponentWithParentInterface: the out-of-line destructor anchors the interface's vtable here.
#include "Host/data/DataComponentWithParentInterface.h"

namespace Veltrano
{
    DataComponentWithParentInterface::~DataComponentWithParentInterface() = default;
}
