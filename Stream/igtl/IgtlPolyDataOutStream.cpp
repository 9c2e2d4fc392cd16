// The poly-data output stream.
#include "Stream/igtl/IgtlPolyDataOutStream.h"

#include "Host/core/Log.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Stream/core/PolyDataStreamData.h"
#include "Stream/igtl/Connection.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/Names.h"

namespace Veltrano::IGTL
{
    // Converts the meshes and point clouds of a frame to messages and sends them one after
    // another. sendStreamData walks the frame and passes each item to sendMesh or sendPointCloud,
    // which convert it and answer whether it went out. Those answers only decide what is logged,
    // as sendStreamData returns nothing.
    IgtlPolyDataOutStream::IgtlPolyDataOutStream(OutputConnection& connection, const std::string& name)
        : PolyDataOutStream(connection, name),
          Device(dynamic_cast<Connection*>(&connection), name, TypePolyData, supportedIgtlTypes())
    {
    }

    IgtlPolyDataOutStream::~IgtlPolyDataOutStream()
    {
        resetConnection();
        closeAsync().get();
    }

    std::vector<std::string> IgtlPolyDataOutStream::supportedIgtlTypes() { return {TypePolyData}; }

    void IgtlPolyDataOutStream::sendStreamData(const StreamData& data) const
    {
        const auto* frame = dynamic_cast<const PolyDataStreamData*>(&data);
        bool sentAny = false;
        // Overwritten by every send, so only the final one counts: results of false, true log
        // nothing, while true, false log a failure. Clouds follow meshes, so with both present the
        // last cloud decides.
        bool lastSent = false;
        if (frame)
        {
            for (const auto& mesh : frame->meshes())
            {
                // A null entry does not count as an attempt; a frame of nothing but nulls is
                // logged like an empty one.
                if (!mesh)
                    continue;
                lastSent = sendMesh(*mesh, "");
                sentAny = true;
            }
            for (const auto& cloud : frame->pointClouds())
            {
                if (!cloud)
                    continue;
                lastSent = sendPointCloud(*cloud, "");
                sentAny = true;
            }
        }
        // Also reached with a null frame, for which both loops were skipped.
        if (!sentAny)
            VELTRANO_LOG(4, "IgtlPolyDataOutStream", "Failed to send Stream Data");
        else if (!lastSent)
            m_log.log(4, "failed sends", "Failed to send Stream Data");
    }

    bool IgtlPolyDataOutStream::sendMesh(const Mesh& mesh, const std::string& tag) const
    {
        // The conversion runs before the connection is looked at, so its cost is paid even when
        // unbound.
        igtl::PolyDataMessage::Pointer message = IGTL::meshToIgtl(mesh, m_deviceName, tag);
        return m_impl && m_impl->sendMessage(*message);
    }

    bool IgtlPolyDataOutStream::sendPointCloud(const PointCloud& pointCloud, const std::string& tag) const
    {
        igtl::PolyDataMessage::Pointer message = IGTL::pointCloudToIgtl(pointCloud, m_deviceName, tag);
        return m_impl && m_impl->sendMessage(*message);
    }
}
