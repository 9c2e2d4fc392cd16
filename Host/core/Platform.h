// Platform helpers of the host framework: what differs between compilers and operating systems.
#pragma once

#include <optional>
#include <string>
#include <typeinfo>

namespace Veltrano::Platform
{
    // The readable, namespace-qualified name of a type ("Veltrano::StreamSettings"); empty when the name
    // cannot be demangled.
    std::optional<std::string> demangleTypeName(const std::type_info& type);
} // namespace Veltrano::Platform
