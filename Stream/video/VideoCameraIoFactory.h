// VideoCameraIoFactory: the process-wide registry of camera back ends. A back end contributes a function that
// lists its devices and one that opens a device, by its path, as a new closed camera stream. Registrations only
// add; the first one under a name wins. No lock: registration (plug-in start-up) and lookups stay on the GUI
// thread, and the back end's functions run on the caller's thread.
#pragma once

#include "Stream/video/VideoCameraStream.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Veltrano
{
    class VideoCameraIoFactory
    {
    public:
        using DeviceList = std::vector<VideoCameraStream::VideoCameraDeviceInfo>;

        struct Backend
        {
            std::function<DeviceList()> enumerate;
            std::function<std::unique_ptr<VideoCameraStream>(const std::string& path)> create;
        };

        // The one registry of the process, created on first use.
        static VideoCameraIoFactory* get();

        // Stores copies of both functions under the name; false, silently and with the first entry kept, when
        // the name is taken. Both functions must be callable.
        bool registerBackend(const std::string& name, std::function<DeviceList()> enumerate,
                             std::function<std::unique_ptr<VideoCameraStream>(const std::string& path)> create);
        // The registered names in the map's order; with onlyWithDevices, only those whose enumerate (called
        // once each) lists a device.
        std::vector<std::string> backends(bool onlyWithDevices) const;
        // The back end's devices (one enumerate call); empty for an unknown name.
        DeviceList devices(const std::string& backend) const;
        // The back end's stream for the path, which the back end judges; null for an unknown name.
        std::unique_ptr<VideoCameraStream> openDevice(const std::string& backend, const std::string& path);

        VideoCameraIoFactory(const VideoCameraIoFactory&) = delete;
        VideoCameraIoFactory& operator=(const VideoCameraIoFactory&) = delete;

    private:
        VideoCameraIoFactory() = default;

        std::unordered_map<std::string, Backend> m_backends;
    };
} // namespace Veltrano
