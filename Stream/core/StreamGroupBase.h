// The interface of a stream group: one proxy stream that stands for several, owning child streams (its
// substreams) whose lifecycle follows the proxy and whose frames are emitted together with the proxy's as
// compound frames. The parts of the group as compound data are the substreams' streams.
#pragma once

#include "Host/core/NotCopyable.h"
#include "Host/data/CompoundData.h"
#include "Host/signal/SignalReceiver.h"
#include "Stream/core/CompoundStreamData.h"
#include "Stream/core/Signal.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class Stream;
    class SubstreamBase;

    class StreamGroupBase : public Utils::NotCopyable, public CompoundData, public SignalReceiver
    {
    public:
        StreamGroupBase();
        ~StreamGroupBase() override;

        // The proxy stream: the group's own stream object.
        virtual Stream* proxyStream() = 0;
        // A copy of the substreams' streams, in the order they were added; usable without any lock.
        virtual std::vector<Stream*> substreams() const = 0;
        // Takes the substream. False, with a warning, when it was created for another group; the argument then
        // still owns it and destroys it when the call ends.
        virtual bool addSubstream(std::unique_ptr<SubstreamBase> substream) = 0;
        // Removes the substream whose stream this is, on the GUI thread (at once when called there). False, with
        // a warning, for a stream that is not a substream of this group.
        virtual bool removeSubstream(Stream* stream) = 0;

        // Every compound frame of the group, on the proxy's producing thread, before the substream frames go
        // out. Slots run with the signal's lock held.
        SignalImpl<true, std::shared_ptr<const CompoundStreamData>> signalCompoundStreamData;

    protected:
        // Guards work queued onto the GUI thread against a group destroyed before it runs: the group clears
        // `alive` under `mutex` first thing in its destructor; queued work holds `mutex` while it runs and does
        // nothing once `alive` is false.
        struct LifeToken
        {
            std::mutex mutex;
            bool alive = true; // guarded by mutex
        };

        // Lets a group tell a substream that it has been adopted.
        static void notifyAdopted(SubstreamBase& substream);
        // Whether the calling thread is the thread of the Qt application object.
        static bool isGuiThread();
        // Queues `function` onto the GUI thread (QtHelpers::runOnMainThread); the command handle is not kept.
        static void runOnGuiThread(std::function<void()> function);
        // The level-3 lines of the group operations, and the level-1 line of a dropped substream frame.
        static void logWrongParent();
        static void logSubstreamNotFound();
        static void logStaleSubstreamFrame(const Stream* stream);
    };
}
