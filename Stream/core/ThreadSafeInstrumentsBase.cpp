// ThreadSafeInstrumentsBase: the interface's destructor, out of line so that the vtable lives in the library.
#include "Stream/core/ThreadSafeInstrumentsBase.h"

namespace Veltrano
{
    ThreadSafeInstrumentsBase::~ThreadSafeInstrumentsBase() = default;
}
