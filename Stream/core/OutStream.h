// OutStream: a stream that sends frames out through an OutputConnection instead of producing them. Frames reach
// it by direct calls of sendStreamData, from any thread (usually the thread that emitted them); only while the
// out-stream is Running are they passed on. Opening, starting, stopping and closing succeed at once without
// touching the connection; pausing is not supported. The connection is not owned and must outlive the stream.
#pragma once

#include "Stream/core/OutputConnection.h"
#include "Stream/core/Stream.h"

#include <string>

namespace Veltrano
{
    class OutStream : public Stream
    {
    public:
        OutStream(OutputConnection& connection, const std::string& name);
        // Closes the stream (the connection stays as it is). A deriving class closes it in its own destructor
        // first, since the worker may call doWork until the stream is closed.
        ~OutStream() override;

        // Offers one frame. Not Running: dropped without a word. The producing stream's kind (not the frame's
        // type) decides: a kind the connection does not accept, or a frame without a producing stream, is dropped
        // with one level-1 line; otherwise the connection's sendStreamData gets the frame. No lock is held while
        // the connection is called.
        virtual void sendStreamData(const StreamData& data) const;

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        NextCall doWork() override;

        OutputConnection& m_connection;
    };
}
