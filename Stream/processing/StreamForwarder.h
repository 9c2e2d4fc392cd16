// StreamForwarder: hands every frame of one source stream to one out-stream while attached; compute() toggles
// the link. The frame goes on as received, on the source's emitting thread, before the source's next slot
// runs: no copy, no queue, so the source's thread carries the cost of sending. The forwarder watches both
// streams' deletion: either one going cuts the link at once and the gone stream is never touched again; the
// link's handle is kept, so the next compute() still detaches (naming the gone stream "[DELETED]").
// attach, detach and compute run on the GUI thread.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/signal/SignalReceiver.h"

#include <memory>

namespace Veltrano
{
    class DataList;
    class OutStream;
    class SignalConnection;
    class Stream;

    class StreamForwarder : public Algorithm, public SignalReceiver
    {
    public:
        // True when the list holds exactly two items, a stream and an out-stream, in either order; [first,
        // second] is tried before [second, first], so of two out-streams the first is the source. With `out`
        // it stores a new forwarder there; a construction that throws is logged and answered false.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        StreamForwarder(Stream* source, OutStream* outStream);
        // Detaches (a forwarder never attached says so), then ends the deletion watches.
        ~StreamForwarder() override;

        // Detaches when attached, attaches otherwise; sets no status.
        void compute() override;

        // Connects the forwarding slot; a second call while attached keeps the one connection and says nothing.
        void attach();
        void detach();
        bool isAttached() const { return m_connection != nullptr; }

        Stream* source() const { return m_source; }
        OutStream* outStream() const { return m_outStream; }

    private:
        Stream* m_source;
        OutStream* m_outStream;
        std::shared_ptr<SignalConnection> m_connection;
    };
}
