// The point-cloud data device.
#include "Stream/igtl/PointCloudData.h"

#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/MainThreadToken_p.h"
#include "Stream/igtl/Names.h"

namespace Veltrano::IGTL
{
    // Keeps a point cloud in step with received POLYDATA messages and sends other clouds.
    // handleMessage converts a message and posts the update through m_token, which is created
    // before the callback that uses it.
    PointCloudData::PointCloudData(Connection& connection, const std::string& name)
        : DataDevice(connection, name, TypePolyData, supportedIgtlTypes(), false),
          PointCloud(0, 0, ""),
          m_token(std::make_shared<MainThreadToken<PointCloudData>>(this))
    {
        if (m_impl)
            m_impl->addCallback([this](const ParsedMessage& message) { return handleMessage(message); });
    }

    PointCloudData::~PointCloudData()
    {
        // Done here because the PointCloud base is destroyed before DataDevice; no update may
        // reach the cloud after that.
        resetConnection();
        m_token->invalidate();
    }

    std::vector<std::string> PointCloudData::supportedIgtlTypes() { return {TypePolyData}; }

    bool PointCloudData::handleMessage(const ParsedMessage& message)
    {
        auto* polyData = dynamic_cast<igtl::PolyDataMessage*>(message.message);
        if (!polyData || message.deviceName != m_deviceName || std::string(polyData->GetDeviceType()) != m_igtlType)
            return false;
        std::shared_ptr<PointCloud> received = IGTL::igtlToPointCloud(*polyData);
        if (!received)
            return false;
        // The cloud belongs to the data model, which draws it on the GUI thread: it is replaced there.
        MainThreadToken<PointCloudData>::post(m_token, [received](PointCloudData& self) {
            const size_t count = received->points().size();
            self.setPoints(received->points());
            // A message without normals keeps the earlier ones if their number still fits: 100
            // normals survive a new set of 100 points, but with 80 points they are replaced by the
            // message's empty list. Colours follow the same rule below.
            if (received->hasNormals() || self.normals().size() != count)
                self.setNormals(received->normals());
            if (!received->colors().empty() || self.colors().size() != count)
                self.setColors(received->colors());
            // Emitted last, so slots see points, normals and colours from the finished update.
            self.signalDataReceived.emitSignal(true);
        });
        return true;
    }

    bool PointCloudData::sendData(Data* data)
    {
        auto* cloud = dynamic_cast<PointCloud*>(data);
        if (!cloud)
            return false;
        igtl::PolyDataMessage::Pointer message = IGTL::pointCloudToIgtl(*cloud, m_deviceName, "");
        // Without a connection object the result is false, though the message has been built.
        return m_impl && m_impl->sendMessage(*message);
    }
}
