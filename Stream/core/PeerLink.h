// The interface of a stream or connection that takes its data over a link to a peer it connects to or serves
// (an OpenIGTLink connection, a remote video stream, the latency tool's client): whether that link came up. The
// host asks it at the end of a job, so that a client whose server never answered, or a server that could not
// listen, is named as a failure of its run rather than left as a quiet stream or a quiet tool.
#pragma once

#include <string>

namespace Veltrano
{
    class PeerLink
    {
    public:
        virtual ~PeerLink();

        // Why the last attempt to bring the link up failed (a refused or unanswered connect, a port that could
        // not be listened on, also by a server listening again for its next client), as the one warning or
        // error that said so; empty before any attempt, after one that succeeded (whatever became of the link
        // since) and while one is under way. Any thread.
        virtual std::string linkFailure() const = 0;
    };
}
