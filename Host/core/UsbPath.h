// Device paths of USB cameras: the short id a user recognises a device by, taken from the path the operating
// system gives the device. Pure text functions; any thread.
#pragma once

#include <string>

namespace Veltrano::Utils
{
    // For a path that begins with "\\?\usb#" (letter case ignored), the second of its "#"-separated fields, which
    // names the vendor, the product and the interface ("vid_046d&pid_0825&mi_00"); "" for any other path.
    std::string uniqueIdFromUsbPath(const std::string& path);
}
