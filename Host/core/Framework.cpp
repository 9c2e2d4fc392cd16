// The stand-in's framework version.
#include "Host/core/Framework.h"

namespace Veltrano::Framework
{
    Utils::Version version()
    {
        return Utils::Version{4, 5, 0};
    }
}
