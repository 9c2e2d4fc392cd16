// A live image stream fed by the IMAGE messages of one device name on one connection. The handler is installed
// while the stream is open; each message that arrives while it is Running becomes one image frame, emitted on
// the connection's receiver thread. A frame's image is the pixel buffer the message was read into: nothing is
// copied (two streams of one device name share the message's pixels, read-only).
#pragma once

#include "Stream/core/ImageStream.h"
#include "Stream/igtl/Device.h"

#include <memory>
#include <string>
#include <vector>

namespace Veltrano::IGTL
{
    class IgtlImageStream : public ImageStream, public Device
    {
    public:
        // Installs nothing yet. `connection` may be null: the stream then cannot be opened.
        IgtlImageStream(Connection* connection, const std::string& name);
        ~IgtlImageStream() override;

        // The message handler; answers whether the message became a frame.
        bool handleMessage(const ParsedMessage& message);

        static std::vector<std::string> supportedIgtlTypes();

    protected:
        // False without a connection.
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        NextCall doWork() override;
    };
}
