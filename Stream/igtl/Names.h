// The OpenIGTLink vocabulary of the bridge: the message type names it knows (the header's 12-byte type field)
// and the names of the device kinds it offers. Namespace-scope constants with internal linkage: every source
// file that includes this header builds its own copies at load time, so code that runs during static
// initialisation must use only its own file's copies.
#pragma once

#include <string>

namespace Veltrano::IGTL
{
    const std::string TypeUnknown = "UNKNOWN";
    const std::string TypeImage = "IMAGE";
    const std::string TypeTransform = "TRANSFORM";
    const std::string TypeTrackingData = "TDATA";
    const std::string TypeTrackingVlo = "TRACKING_VLO";
    const std::string TypeStatus = "STATUS";
    const std::string TypeSensor = "SENSOR";
    const std::string TypePolyData = "POLYDATA";

    const std::string DeviceInputImageStream = "Igtlink Input Image Stream";
    const std::string DeviceOutputImageStream = "Igtlink Output Image Stream";
    const std::string DeviceInputImageData = "Igtlink Input Image Data";
    const std::string DeviceOutputImageData = "Igtlink Output Image Data";
    const std::string DeviceInputTrackingStream = "Igtlink Input Tracking Stream";
    const std::string DeviceOutputTrackingStream = "Igtlink Output Tracking Stream";
    const std::string DeviceInputPolyDataStream = "Igtlink Input PolyData Stream";
    const std::string DeviceOutputPolyDataStream = "Igtlink Output PolyData Stream";
    const std::string DeviceInputMeshData = "Igtlink Input Mesh Data";
    const std::string DeviceOutputMeshData = "Igtlink Output Mesh Data";
    const std::string DeviceInputPointCloudData = "Igtlink Input Point Cloud Data";
    const std::string DeviceOutputPointCloudData = "Igtlink Output Point Cloud Data";
}
