// The poly-data input stream: message to frame.
#include "Stream/igtl/IgtlPolyDataStream.h"

#include "Host/core/Log.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Stream/core/PolyDataStreamData.h"
#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/Names.h"

namespace Veltrano::IGTL
{
    // Turns matching messages into poly-data frames. The constructor registers handleMessage with
    // the connection, and the open, close, start and stop hooks have nothing to do but succeed.
    // Messages may therefore reach the handler before the stream has started or after it has
    // stopped; its own Running check turns those away.
    IgtlPolyDataStream::IgtlPolyDataStream(Connection* connection, const std::string& name)
        : PolyDataStream(name),
          Device(connection, name, TypePolyData, supportedIgtlTypes())
    {
        // Registered in the constructor body, when the bases and m_log, which the handler uses,
        // are already built. A null connection leaves the stream without a source.
        if (m_impl)
            m_impl->addCallback([this](const ParsedMessage& message) { return handleMessage(message); });
    }

    IgtlPolyDataStream::~IgtlPolyDataStream()
    {
        // The handler holds a bare this, so the unbinding has to come before any part of the
        // object goes.
        resetConnection();
        closeAsync().get();
    }

    std::vector<std::string> IgtlPolyDataStream::supportedIgtlTypes() { return {TypePolyData}; }

    bool IgtlPolyDataStream::openImpl() { return true; }
    bool IgtlPolyDataStream::closeImpl() { return true; }
    bool IgtlPolyDataStream::startImpl() { return true; }
    bool IgtlPolyDataStream::stopImpl() { return true; }
    Stream::NextCall IgtlPolyDataStream::doWork() { return std::nullopt; }

    bool IgtlPolyDataStream::handleMessage(const ParsedMessage& message)
    {
        auto* polyData = dynamic_cast<igtl::PolyDataMessage*>(message.message);
        if (!polyData || message.deviceName != m_deviceName || std::string(polyData->GetDeviceType()) != m_igtlType ||
            currentState() != Running)
            return false;
        auto frame = std::make_shared<PolyDataStreamData>(this);
        frame->setName(message.deviceName);
        frame->setTimestampArrival(message.arrivalTime);
        // Stamps that are not above zero become 0; others lose their fraction, so 20.9 becomes 20.
        frame->setTimestampDevice(message.timestampMs > 0.0 ? static_cast<uint64_t>(message.timestampMs) : 0);
        // The mesh conversion is tried first and the cloud conversion only when it yields null, so
        // a frame never carries both. The frame takes over ownership of the result.
        if (std::unique_ptr<Mesh> mesh = IGTL::igtlToMesh(*polyData))
            frame->setMeshes({std::shared_ptr<const Mesh>(std::move(mesh))});
        else if (std::unique_ptr<PointCloud> cloud = IGTL::igtlToPointCloud(*polyData))
            frame->setPointClouds({std::shared_ptr<const PointCloud>(std::move(cloud))});
        else
        {
            // Neither conversion gave anything: the frame built above is discarded unsent.
            m_log.log(4, "empty poly-data messages", "Receoved polydata message is empty");
            return false;
        }
        signalStreamData.emitSignal(std::shared_ptr<const StreamData>(frame));
        return true;
    }
}
