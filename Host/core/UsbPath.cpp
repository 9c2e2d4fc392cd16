/*
 * Cuts the id out of a device path by skipping a fixed prefix and stopping at the next "#".
 */
#include "Host/core/UsbPath.h"

#include "Host/core/String.h"

namespace Veltrano::Utils
{
    std::string uniqueIdFromUsbPath(const std::string& path)
    {
        static const std::string prefix = "\\\\?\\usb#";
        // Only the comparison is lower-cased; the returned id keeps the path's own letter case.
        if (!String::startsWith(String::toLowerCopy(path), prefix))
            return std::string();
        const size_t start = prefix.size();
        const size_t end = path.find('#', start);
        // Without a closing "#" the rest of the path is the id.
        return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
}
