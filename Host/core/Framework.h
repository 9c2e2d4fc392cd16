// The version of the running host framework, as data written by one host and read by another compares it.
// The stand-in reports 4.5.0, the host version that the plug-in descriptor names. Safe from any thread.
#pragma once

#include "Host/core/Version.h"

namespace Veltrano::Framework
{
    Utils::Version version();
}
