// ThreadSafeInstruments: the store without payloads, compiled once into the library (the default store of
// every tracking stream, part of the exported interface). Stores with payloads instantiate the header.
#include "Stream/core/ThreadSafeInstruments.h"

namespace Veltrano
{
    template class ThreadSafeInstruments<UnusedSpecial>;
}
