/*
 * Maps a back end's name to its two functions and forwards listing and opening to them. Back ends
 * must be registered before a lookup can find them; an unknown name gives an empty result, not an
 * error.
 */
#include "Stream/video/VideoCameraIoFactory.h"

namespace Veltrano
{
    VideoCameraIoFactory* VideoCameraIoFactory::get()
    {
        static VideoCameraIoFactory registry;
        return &registry;
    }

    bool VideoCameraIoFactory::registerBackend(
        const std::string& name, std::function<DeviceList()> enumerate,
        std::function<std::unique_ptr<VideoCameraStream>(const std::string& path)> create)
    {
        // emplace leaves an existing entry untouched and reports that as false in second.
        return m_backends.emplace(name, Backend{std::move(enumerate), std::move(create)}).second;
    }

    std::vector<std::string> VideoCameraIoFactory::backends(bool onlyWithDevices) const
    {
        std::vector<std::string> names;
        for (const auto& [name, backend] : m_backends)
        {
            // The flag is tested first, so listing names without it never runs a back end's device
            // search.
            if (onlyWithDevices && backend.enumerate().empty())
                continue;
            names.push_back(name);
        }
        return names;
    }

    VideoCameraIoFactory::DeviceList VideoCameraIoFactory::devices(const std::string& backend) const
    {
        auto it = m_backends.find(backend);
        if (it == m_backends.end())
            return {};
        return it->second.enumerate();
    }

    std::unique_ptr<VideoCameraStream> VideoCameraIoFactory::openDevice(const std::string& backend,
                                                                        const std::string& path)
    {
        auto it = m_backends.find(backend);
        if (it == m_backends.end())
            return nullptr;
        // The path is passed on unchecked, and the caller owns the returned stream.
        return it->second.create(path);
    }
} // namespace Veltrano
