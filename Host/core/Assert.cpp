/*
 * Turns a failed condition's text into one log line; execution continues afterwards.
 */
#include "Host/core/Assert.h"

#include "Host/core/Log.h"

namespace Veltrano::Assert
{
    void contractAssertionHandler(const std::string& condition)
    {
        VELTRANO_LOG(4, "Assert", "Contract violation: " << condition);
    }
}
