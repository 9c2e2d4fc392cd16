/*
 * Sets the blocked flag on construction and keeps the value it replaced, so nested blockers on one
 * target unwind correctly when destroyed in reverse order.
 */
#include "Host/signal/SignalBlocker.h"

#include "Stream/core/SignalBase.h"

namespace Veltrano
{
    SignalBlocker::SignalBlocker(SignalBase& signal)
        : m_signal(&signal)
        , m_previous(signal.setBlocked(true))
    {
    }

    SignalBlocker::SignalBlocker(SignalConnection& connection)
        : m_connection(&connection)
        , m_previous(connection.setBlocked(true))
    {
    }

    SignalBlocker::~SignalBlocker()
    {
        // Each constructor sets just one of the two pointers.
        if (m_signal)
            m_signal->setBlocked(m_previous);
        else
            m_connection->setBlocked(m_previous);
    }
}
