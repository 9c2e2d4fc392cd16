// The polymorphic base of every signal. SignalConnection, SignalBlocker and DeprecatedSignal reach a signal
// only through these two operations, whatever its argument list.
#pragma once

#include "Host/signal/SignalConnection.h"

namespace Veltrano
{
    class SignalBase
    {
    public:
        virtual ~SignalBase() = default;

        // Cuts one connection of this signal. Returns whether it was still connected; false, and no change,
        // for a null connection or one made by another signal.
        virtual bool disconnect(SignalConnection* connection) const = 0;

        // Blocks or unblocks every emission started from now on. Returns the previous blocked state.
        virtual bool setBlocked(bool blocked) = 0;

    protected:
        // Lets derived signals create connections and mark them cut.
        static SignalConnection::private_cookie cookie() { return SignalConnection::private_cookie(); }
    };
}
