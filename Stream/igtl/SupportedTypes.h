// The registered OpenIGTLink message type names, for user interfaces and other plug-ins.
#pragma once

#include <string>
#include <vector>

namespace Veltrano::IGTL
{
    class SupportedTypes
    {
    public:
        // The type factory's names in registration order; safe from any thread.
        static std::vector<std::string> listSupported();
    };
}
