/*
 * Stores the two ends of a connection and cuts it by passing itself to the signal, so a repeated
 * cut does nothing.
 */
#include "Host/signal/SignalConnection.h"

#include "Stream/core/SignalBase.h"

namespace Veltrano
{
    SignalConnection::SignalConnection(private_cookie, const SignalBase& signal, const SignalReceiver* receiver)
        : m_signal(&signal)
        , m_receiver(receiver)
    {
    }

    void SignalConnection::disconnect()
    {
        if (isConnected())
            m_signal->disconnect(this);
    }
}
