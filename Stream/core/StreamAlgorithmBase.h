// StreamAlgorithmBase: the mixin of algorithms that create a stream and hand it to the host. The stream is
// handed over once, in an owning list; from then on the host owns it and the algorithm keeps only a pointer,
// which it must forget in resetStream() when the host deletes the stream.
// Concrete subclasses override takeOutput() once (it serves both bases) and call disconnectAll() first in
// their destructor, so that a stream deleted meanwhile cannot reach a half-destroyed resetStream().
// Not synchronised: the host drives the algorithm and deletes its data on one thread.
#pragma once

#include "Host/data/OwningDataList.h"
#include "Host/signal/SignalReceiver.h"

namespace Veltrano
{
    class Data;
    class DataGroup;
    class Stream;

    class StreamAlgorithmBase : public SignalReceiver
    {
    public:
        StreamAlgorithmBase() = default;
        StreamAlgorithmBase(const StreamAlgorithmBase&) = delete;
        StreamAlgorithmBase& operator=(const StreamAlgorithmBase&) = delete;
        ~StreamAlgorithmBase() override = 0;

        // The algorithm's stream; null when it has none.
        virtual Stream* stream() = 0;
        // The group the stream came in, for algorithms whose output is a group; null here.
        virtual DataGroup* dataGroup();
        // The first call hands the stream over in a new list that owns it and watches for its deletion; every
        // later call, and the first one when there is no stream, returns an empty list.
        virtual OwningDataList takeOutput();
        // Called synchronously from the deletion of the handed-over stream, on the deleting thread. The
        // algorithm must not use its stream pointer afterwards; subclasses that can create another stream
        // clear the output-taken flag here.
        virtual void resetStream() = 0;

        bool isOutputTaken() const { return m_outputTaken; }

    protected:
        void setOutputTaken(bool taken) { m_outputTaken = taken; }

    private:
        void onStreamDeleted(const Data* stream);

        bool m_outputTaken = false;
    };
} // namespace Veltrano
