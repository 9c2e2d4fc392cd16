// Forwards to the type factory, keeping OpenIGTLink headers out of the public header.
#include "Stream/igtl/SupportedTypes.h"

#include "Stream/igtl/TypeFactory.h"

namespace Veltrano::IGTL
{
    std::vector<std::string> SupportedTypes::listSupported()
    {
        return TypeFactory::getInstance().supportedIgtlTypes();
    }
}
