// The interface of connections that out-streams send frames to (the OpenIGTLink connection implements it).
// Out-streams call isCompatible and sendStreamData from any thread, several at once when several sources feed
// out-streams of one connection, so implementations must accept that. The connection's own lifecycle (open,
// close, connected) is its business: out-streams never call it.
#pragma once

#include "Host/data/Data.h"

namespace Veltrano
{
    class StreamData;

    class OutputConnection
    {
    public:
        virtual ~OutputConnection();

        virtual bool openConnection() = 0;
        virtual bool closeConnection() = 0;
        virtual bool isConnected() const = 0;
        // Sends one data item; does nothing by default.
        virtual void sendData(const Data& data);
        // Sends one frame; does nothing by default. Whether a frame for a connection that is not connected is
        // sent, queued or dropped is the implementation's choice.
        virtual void sendStreamData(const StreamData& data);
        // Whether frames of streams of this kind can be sent.
        virtual bool isCompatible(Data::Kind kind) const = 0;
    };
}
