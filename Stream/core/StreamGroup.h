// StreamGroup<T>: the group part of a proxy stream class T, which derives from a stream class (first) and from
// StreamGroup<T>. It owns the substreams, lists their streams, removes them on the GUI thread and emits compound
// frames from the proxy's worker (emitMainAndSubSignals, called by T's doWork).
// Lifetime: a removed substream stays alive until the end of the next compound emission (it may be receiving a
// frame of that very emission), or until the group is destroyed. The group part is destroyed before T's stream
// part, so every substream is gone while the proxy still exists. Substreams are never destroyed with the
// group's mutex held: their destructors close them, and slots of those announcements may call substreams().
#pragma once

#include "Host/data/DataList.h"
#include "Stream/core/CompoundStreamData.h"
#include "Stream/core/Stream.h"
#include "Stream/core/StreamGroupBase.h"
#include "Stream/core/SubstreamBase.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/core/TrackingSubstream.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    template <typename T> class StreamGroup : public StreamGroupBase
    {
    public:
        StreamGroup() = default;
        ~StreamGroup() override;

        // Under the substream lock, the substreams' streams in the order they were added.
        DataList children() const override;
        Stream* proxyStream() override;
        std::vector<Stream*> substreams() const override;
        // Refuses a substream of another group. Otherwise starts the substream's worker (so that its lifecycle
        // operations never run on the thread that asks for them, which may be the proxy's worker), lists it
        // last and emits signalPartAdded with its stream, outside the lock. Any thread.
        bool addSubstream(std::unique_ptr<SubstreamBase> substream) override;
        // Any thread; returns true at once when the stream is a substream, the removal itself runs on the GUI
        // thread (immediately when called there).
        bool removeSubstream(Stream* stream) override;

    protected:
        // Emits one compound frame on the calling thread (the proxy's worker): the proxy frame on the proxy's
        // data signal (when there is one), the compound frame, then, with `emitSubstreams`, each substream frame
        // on its own stream's data signal; a tracking substream first learns the frame's instruments. Then
        // deletes the substreams removed meanwhile. No lock is held while anything is emitted or deleted.
        void emitMainAndSubSignals(std::shared_ptr<const CompoundStreamData> data, bool emitSubstreams);

    private:
        // On the GUI thread: announces the removal, then moves the substream to the deletion list.
        void removeSubstreamImpl(Stream* stream);
        // Destroys the substreams from the last to the first, without any lock held.
        static void destroyBackToFront(std::vector<std::unique_ptr<SubstreamBase>>& substreams);

        mutable std::mutex m_substreamsMutex;
        std::vector<std::unique_ptr<SubstreamBase>> m_substreams;         // guarded by m_substreamsMutex
        std::vector<Stream*> m_substreamStreams;                          // guarded by m_substreamsMutex
        std::vector<std::unique_ptr<SubstreamBase>> m_substreamsToDelete; // guarded by m_substreamsMutex
        const std::shared_ptr<LifeToken> m_lifeToken = std::make_shared<LifeToken>();
    };

    template <typename T> StreamGroup<T>::~StreamGroup()
    {
        disconnectAll();
        {
            std::lock_guard<std::mutex> lock(m_lifeToken->mutex);
            m_lifeToken->alive = false;
        }
        std::vector<std::unique_ptr<SubstreamBase>> toDelete;
        std::vector<std::unique_ptr<SubstreamBase>> current;
        {
            std::lock_guard<std::mutex> lock(m_substreamsMutex);
            toDelete.swap(m_substreamsToDelete);
            current.swap(m_substreams);
            m_substreamStreams.clear();
        }
        destroyBackToFront(toDelete);
        destroyBackToFront(current);
    }

    template <typename T> DataList StreamGroup<T>::children() const
    {
        DataList list;
        std::lock_guard<std::mutex> lock(m_substreamsMutex);
        for (Stream* stream : m_substreamStreams)
            list.add(stream);
        return list;
    }

    template <typename T> Stream* StreamGroup<T>::proxyStream()
    {
        return static_cast<T*>(this);
    }

    template <typename T> std::vector<Stream*> StreamGroup<T>::substreams() const
    {
        std::lock_guard<std::mutex> lock(m_substreamsMutex);
        return m_substreamStreams;
    }

    template <typename T> bool StreamGroup<T>::addSubstream(std::unique_ptr<SubstreamBase> substream)
    {
        if (!substream || substream->parent() != this)
        {
            logWrongParent();
            return false;
        }
        notifyAdopted(*substream);
        Stream* stream = substream->stream();
        {
            std::lock_guard<std::mutex> lock(m_substreamsMutex);
            m_substreams.push_back(std::move(substream));
            m_substreamStreams.push_back(stream);
        }
        signalPartAdded.emitSignal(stream);
        return true;
    }

    template <typename T> bool StreamGroup<T>::removeSubstream(Stream* stream)
    {
        {
            std::lock_guard<std::mutex> lock(m_substreamsMutex);
            if (std::find(m_substreamStreams.begin(), m_substreamStreams.end(), stream) == m_substreamStreams.end())
            {
                logSubstreamNotFound();
                return false;
            }
        }
        if (isGuiThread())
            removeSubstreamImpl(stream);
        else
        {
            // The group may be gone by the time the GUI thread gets to this; the token outlives it.
            runOnGuiThread(
                [this, stream, token = m_lifeToken]
                {
                    std::lock_guard<std::mutex> lock(token->mutex);
                    if (token->alive)
                        removeSubstreamImpl(stream);
                });
        }
        return true;
    }

    template <typename T> void StreamGroup<T>::removeSubstreamImpl(Stream* stream)
    {
        {
            // Two requests for the same stream may both have been queued; the second finds it gone (perhaps
            // deleted already) and must not announce it again.
            std::lock_guard<std::mutex> lock(m_substreamsMutex);
            if (std::find(m_substreamStreams.begin(), m_substreamStreams.end(), stream) == m_substreamStreams.end())
                return;
        }
        signalPartRemoved.emitSignal(stream);
        std::lock_guard<std::mutex> lock(m_substreamsMutex);
        m_substreamStreams.erase(std::remove(m_substreamStreams.begin(), m_substreamStreams.end(), stream),
                                 m_substreamStreams.end());
        const auto taken = std::stable_partition(m_substreams.begin(), m_substreams.end(),
                                                 [stream](const std::unique_ptr<SubstreamBase>& substream)
                                                 { return substream->stream() != stream; });
        m_substreamsToDelete.insert(m_substreamsToDelete.end(), std::make_move_iterator(taken),
                                    std::make_move_iterator(m_substreams.end()));
        m_substreams.erase(taken, m_substreams.end());
    }

    template <typename T>
    void StreamGroup<T>::emitMainAndSubSignals(std::shared_ptr<const CompoundStreamData> data, bool emitSubstreams)
    {
        // A null compound frame has nothing to emit; the deferred deletions still happen.
        if (data)
        {
            if (std::shared_ptr<const StreamData> proxyFrame = data->proxyStreamData())
                proxyStream()->signalStreamData.emitSignal(proxyFrame);
            signalCompoundStreamData.emitSignal(data);
        }

        if (data && emitSubstreams)
        {
            // The known streams stay valid for the whole emission: only this thread deletes substreams, and only
            // below; removals in between just move them to the deletion list.
            std::vector<Stream*> known;
            {
                std::lock_guard<std::mutex> lock(m_substreamsMutex);
                known = m_substreamStreams;
                for (const std::unique_ptr<SubstreamBase>& removed : m_substreamsToDelete)
                    known.push_back(removed->stream());
            }
            for (const std::shared_ptr<const StreamData>& frame : data->substreamsStreamData())
            {
                Stream* stream = frame ? frame->stream() : nullptr;
                if (!stream || std::find(known.begin(), known.end(), stream) == known.end())
                {
                    logStaleSubstreamFrame(stream);
                    continue;
                }
                if (const auto* tracking = dynamic_cast<const TrackingStreamData*>(frame.get()))
                {
                    if (auto* substream = dynamic_cast<TrackingSubstream*>(stream))
                        substream->setInstruments(tracking->instruments());
                }
                stream->signalStreamData.emitSignal(frame);
            }
        }

        std::vector<std::unique_ptr<SubstreamBase>> toDelete;
        {
            std::lock_guard<std::mutex> lock(m_substreamsMutex);
            toDelete.swap(m_substreamsToDelete);
        }
        destroyBackToFront(toDelete);
    }

    template <typename T>
    void StreamGroup<T>::destroyBackToFront(std::vector<std::unique_ptr<SubstreamBase>>& substreams)
    {
        while (!substreams.empty())
            substreams.pop_back();
    }
}
