#include "Host/core/Platform.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Veltrano::Platform
{
    std::optional<std::string> demangleTypeName(const std::type_info& type)
    {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
        if (status != 0 || !name)
            return std::nullopt;
        return std::string(name.get());
    }
} // namespace Veltrano::Platform
