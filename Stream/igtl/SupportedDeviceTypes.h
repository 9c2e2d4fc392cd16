// The registered device kind names, for user interfaces and other plug-ins.
#pragma once

#include <string>
#include <vector>

namespace Veltrano::IGTL
{
    class SupportedDeviceTypes
    {
    public:
        // The device factory's names in registration order, repeats included.
        static std::vector<std::string> listSupported();
    };
}
