// Sends poly-data frames to a peer: every mesh, then every point cloud of a frame, one POLYDATA message each
// under the stream's name. Sends in any state, on the thread that hands the frame over. Built over an output
// connection that is not an OpenIGTLink connection it sends nothing.
#pragma once

#include "Host/core/LogSource.h"
#include "Stream/core/PolyDataOutStream.h"
#include "Stream/igtl/Device.h"

#include <string>
#include <vector>

namespace Veltrano
{
    class Mesh;
    class PointCloud;
}

namespace Veltrano::IGTL
{
    class IgtlPolyDataOutStream : public PolyDataOutStream, public Device
    {
    public:
        // Not started.
        IgtlPolyDataOutStream(OutputConnection& connection, const std::string& name);
        ~IgtlPolyDataOutStream() override;

        // Logs "Failed to send Stream Data" for a frame of another kind, one that sent nothing, or whose last send
        // failed (these at most once a second, with a count: a failing link fails every frame).
        void sendStreamData(const StreamData& data) const override;
        bool sendMesh(const Mesh& mesh, const std::string& tag) const;
        bool sendPointCloud(const PointCloud& pointCloud, const std::string& tag) const;

        static std::vector<std::string> supportedIgtlTypes();

    private:
        const LogSource m_log{"IgtlPolyDataOutStream", this};
    };
}
