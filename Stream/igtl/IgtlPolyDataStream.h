// A live poly-data stream fed by the POLYDATA messages of one device name on one connection. The handler is
// installed for the stream's whole life; each message that arrives while it is Running becomes one frame holding
// one mesh (a message with polygons) or one point cloud (points only), emitted on the receiver thread.
#pragma once

#include "Host/core/LogSource.h"
#include "Stream/core/PolyDataStream.h"
#include "Stream/igtl/Device.h"

#include <string>
#include <vector>

namespace Veltrano::IGTL
{
    class IgtlPolyDataStream : public PolyDataStream, public Device
    {
    public:
        IgtlPolyDataStream(Connection* connection, const std::string& name);
        ~IgtlPolyDataStream() override;

        // The message handler; answers whether the message became a frame.
        bool handleMessage(const ParsedMessage& message);

        static std::vector<std::string> supportedIgtlTypes();

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        NextCall doWork() override;

    private:
        // As many as the peer sends: the log limits them.
        const LogSource m_log{"IgtlPolyDataStream", this};
    };
}
