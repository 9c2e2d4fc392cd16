// A mesh fed by the POLYDATA messages of one device name on one connection, from construction to destruction,
// and the sender of meshes. A message with polygons is converted on the receiver thread and replaces the mesh's
// content on the GUI thread, where the data model reads it; each replacement is announced on signalDataReceived
// there. Replacements still queued when the object is destroyed are dropped.
#pragma once

#include "Host/mesh/Mesh.h"
#include "Stream/igtl/DataDevice.h"

#include <memory>
#include <string>
#include <vector>

namespace Veltrano::IGTL
{
    template <typename Owner>
    class MainThreadToken;

    class MeshData : public DataDevice, public Mesh
    {
    public:
        MeshData(Connection& connection, const std::string& name);
        ~MeshData() override;

        // Sends the given mesh (not this one) as one message; false for null or other data, or a failed send.
        bool sendData(Data* data) override;

        // The message handler, on the receiver thread; answers whether the message was taken.
        bool handleMessage(const ParsedMessage& message);

        static std::vector<std::string> supportedIgtlTypes();

    private:
        std::shared_ptr<MainThreadToken<MeshData>> m_token;
    };
}
