// A point cloud fed by the POLYDATA messages of one device name on one connection, from construction to
// destruction, and the sender of point clouds. A message with points is converted on the receiver thread and
// replaces the cloud's points on the GUI thread, where the data model reads it: its normals and colours too when
// the message carries one for each point (earlier ones that no longer match the point count are dropped). Each
// replacement is announced on signalDataReceived there. Replacements still queued when the object is destroyed
// are dropped.
#pragma once

#include "Host/mesh/PointCloud.h"
#include "Stream/igtl/DataDevice.h"

#include <memory>
#include <string>
#include <vector>

namespace Veltrano::IGTL
{
    template <typename Owner>
    class MainThreadToken;

    class PointCloudData : public DataDevice, public PointCloud
    {
    public:
        PointCloudData(Connection& connection, const std::string& name);
        ~PointCloudData() override;

        // Sends the given point cloud (not this one) as one message; false for null or other data, or a failed send.
        bool sendData(Data* data) override;

        // The message handler, on the receiver thread; answers whether the message was taken.
        bool handleMessage(const ParsedMessage& message);

        static std::vector<std::string> supportedIgtlTypes();

    private:
        std::shared_ptr<MainThreadToken<PointCloudData>> m_token;
    };
}
