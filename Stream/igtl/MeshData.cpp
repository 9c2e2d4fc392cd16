// The mesh data device.
#include "Stream/igtl/MeshData.h"

#include "Stream/igtl/DataConversion.h"
#include "Stream/igtl/MainThreadToken_p.h"
#include "Stream/igtl/Names.h"

namespace Veltrano::IGTL
{
    // Keeps a mesh in step with received POLYDATA messages and sends other meshes. handleMessage
    // converts a message and posts the replacement through m_token, which is created before the
    // callback that uses it.
    MeshData::MeshData(Connection& connection, const std::string& name)
        : DataDevice(connection, name, TypePolyData, supportedIgtlTypes(), false),
          Mesh(""),
          m_token(std::make_shared<MainThreadToken<MeshData>>(this))
    {
        if (m_impl)
            m_impl->addCallback([this](const ParsedMessage& message) { return handleMessage(message); });
    }

    MeshData::~MeshData()
    {
        // This cannot be left to the DataDevice destructor: bases are destroyed in reverse order,
        // so the Mesh part would be gone by then. Invalidating the token next stops queued
        // replacements from reaching it.
        resetConnection();
        m_token->invalidate();
    }

    std::vector<std::string> MeshData::supportedIgtlTypes() { return {TypePolyData}; }

    bool MeshData::handleMessage(const ParsedMessage& message)
    {
        auto* polyData = dynamic_cast<igtl::PolyDataMessage*>(message.message);
        if (!polyData || message.deviceName != m_deviceName || std::string(polyData->GetDeviceType()) != m_igtlType)
            return false;
        std::shared_ptr<Mesh> received = IGTL::igtlToMesh(*polyData);
        if (!received)
            return false;
        // The mesh belongs to the data model, which draws it on the GUI thread: it is replaced there.
        MainThreadToken<MeshData>::post(m_token, [received](MeshData& self) {
            // The queued call shares ownership of the converted mesh, which therefore outlives
            // handleMessage.
            self.replaceContent(*received);
            self.signalDataReceived.emitSignal(true);
        });
        return true;
    }

    bool MeshData::sendData(Data* data)
    {
        auto* mesh = dynamic_cast<Mesh*>(data);
        if (!mesh)
            return false;
        // The message goes out under this device's name, not the name of the mesh passed in.
        igtl::PolyDataMessage::Pointer message = IGTL::meshToIgtl(*mesh, m_deviceName, "");
        return m_impl && m_impl->sendMessage(*message);
    }
}
