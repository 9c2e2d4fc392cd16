// Base of data items made of parts (a stream group and its substreams). The parts are not owned through this
// interface; children() lists them without ownership. The three signals are not thread-safe: the owner decides
// on which thread they are emitted and connected (stream groups: the adding thread and the GUI thread).
#pragma once

#include "Host/data/DataList.h"
#include "Stream/core/Signal.h"

namespace Veltrano
{
    class CompoundData
    {
    public:
        // The parts, in the owner's order.
        virtual DataList children() const = 0;

        // A part was added; carries the part.
        SignalImpl<false, Data*> signalPartAdded;
        // A part changed in place. Kept for receivers that listen to every compound item; stream groups never
        // emit it.
        SignalImpl<false, Data*> signalPartChanged;
        // A part is about to be removed; emitted while the part is still listed and alive.
        SignalImpl<false, Data*> signalPartRemoved;

    protected:
        CompoundData();
        // Not virtual: items are deleted through their own class (a data item's Data base), never through
        // this interface.
        ~CompoundData();
        CompoundData(const CompoundData&) = delete;
        CompoundData& operator=(const CompoundData&) = delete;
    };
}
