// SubstreamWrapper: adopts an independent, complete stream into a stream group and keeps its state and the
// proxy's in step, both ways: a completed change of either stream is applied to the other by the operations
// that reach the same stable state. A stream that cannot pause stands in Open while the proxy is paused.
// Threads: each direction runs in a slot on the thread that announced the change and waits there for the other
// stream's transition, which it requests from a short-lived thread of its own, so that the other stream's
// locks are never taken inside this stream's announcement. Only one direction syncs at a time: a change made
// on behalf of one stream is not sent back, and a change of the other stream that crosses it is not passed
// on, so changes made on both streams at once may leave them apart. Destroying the wrapper closes and deletes
// the wrapped stream and leaves the proxy as it is; never destroy it on the worker of either stream.
#pragma once

#include "Stream/core/Stream.h"
#include "Stream/core/SubstreamBase.h"

#include <atomic>
#include <memory>

namespace Veltrano
{
    class SignalConnection;

    class SubstreamWrapper : public SubstreamBase
    {
    public:
        // Takes `stream` over, brings it to the stable state matching the proxy's current state (waiting for it
        // on the calling thread), then starts following both streams.
        SubstreamWrapper(std::unique_ptr<Stream> stream, StreamGroupBase* parent);
        ~SubstreamWrapper() override;

        // The wrapped stream.
        Stream* stream() override;

        // A change of the proxy, applied to the wrapped stream.
        void syncWithProxyStreamState(const Stream::StateChange& change);
        // A change of the wrapped stream, applied to the proxy.
        void syncProxyStreamState(const Stream::StateChange& change);

    private:
        // The result of the last operation it waited for; false also when nothing had to be done.
        bool initSync(Stream::State proxyState);

        std::unique_ptr<Stream> m_stream;
        std::shared_ptr<SignalConnection> m_proxyConnection;
        std::shared_ptr<SignalConnection> m_streamConnection;
        // Set once both connections are stored; until then the slots do nothing.
        std::atomic<bool> m_following{false};
        // Set while one direction syncs. Each sync runs inside its source's announcement, which holds that
        // stream's announcement lock, and may need the other stream's for its request: two syncs in opposite
        // directions at once would wait for each other. The one that finds the other running returns at once and
        // leaves the states to it.
        std::atomic<bool> m_syncInProgress{false};
    };
}
