// OutStream: the default sending rule and the lifecycle that has nothing to do.
#include "Stream/core/OutStream.h"

#include "Host/core/Log.h"

namespace Veltrano
{
    OutStream::OutStream(OutputConnection& connection, const std::string& name) : Stream(name), m_connection(connection)
    {
    }

    OutStream::~OutStream()
    {
        closeAsync().wait();
    }

    void OutStream::sendStreamData(const StreamData& data) const
    {
        if (currentState() != Running)
            return;
        // A frame built outside any stream has no kind to judge it by; it is treated as not compatible.
        const Stream* source = data.stream();
        if (source && m_connection.isCompatible(source->kind()))
        {
            m_connection.sendStreamData(data);
            return;
        }
        VELTRANO_LOG(1, "", "OutputConnection does not support " << name() << "'s StreamData kind.");
    }

    bool OutStream::openImpl()
    {
        return true;
    }

    bool OutStream::closeImpl()
    {
        return true;
    }

    bool OutStream::startImpl()
    {
        return true;
    }

    bool OutStream::stopImpl()
    {
        return true;
    }

    Stream::NextCall OutStream::doWork()
    {
        return std::nullopt;
    }
}
