// A major.minor.patch version, as the host reports its own (Framework::version()).
#pragma once

#include <string>

namespace Veltrano::Utils
{
    // Holds three numbers that can be compared for equality but not ordered; toString() joins them
    // with points, so 1, 2 and 3 give "1.2.3" and a default one "0.0.0".
    struct Version
    {
        int major = 0;
        int minor = 0;
        int patch = 0;

        std::string toString() const
        {
            return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
        }
        bool operator==(const Version& o) const { return major == o.major && minor == o.minor && patch == o.patch; }
        bool operator!=(const Version& o) const { return !(*this == o); }
    };
}
