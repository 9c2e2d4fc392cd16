// Internal to the video file playback wrapper: the one process-wide object that calls the selection widget's
// refresh function for the stream the widget shows, on every frame and when playback ends (the stream falls
// back to Open). All wrappers share it, so only one stream is watched in the whole process.
#pragma once

#include "Host/signal/SignalReceiver.h"
#include "Stream/core/Stream.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class Data;
    class SignalConnection;
    class StreamData;

    class PlaybackForwarder : public SignalReceiver
    {
    public:
        // Created on first use, destroyed at exit.
        static PlaybackForwarder& instance();

        PlaybackForwarder() = default;
        // Cuts every connection; a slot still running on another thread is waited for.
        ~PlaybackForwarder() override;
        PlaybackForwarder(const PlaybackForwarder&) = delete;
        PlaybackForwarder& operator=(const PlaybackForwarder&) = delete;

        // Stops watching the previous stream, waiting for a slot of it still running on its threads, then
        // watches `stream` (null: none) with `callback` (empty: no calls). When this returns, the previous
        // stream's threads no longer call any function. The callback runs on the thread that emits: the
        // capture thread for frames, the stream's worker for state changes; it must not wait for the thread
        // that calls watch. Call from one thread, the one that deletes streams (the GUI thread in the host):
        // a stream's signals must not be destroyed while they are being disconnected here.
        void watch(Stream* stream, std::function<void()> callback);
        // The stream watched now; null when none (also once the watched stream was deleted).
        Stream* stream() const;

    private:
        void onDeleted(const Data* data);
        void onNewData(const std::shared_ptr<const StreamData>& frame);
        void onStateChanged(const Stream::StateChange& change);
        // Calls a copy of the function taken under the lock, so that a switch never replaces it mid-call.
        void callBack();

        // Serialises watch(). Held while connecting and disconnecting, so it is taken before any signal's lock;
        // the slots never take it.
        std::mutex m_switchMutex;
        // Guards the three fields below. Slots take it under their signal's lock, so it is never held while a
        // signal's lock is taken.
        mutable std::mutex m_mutex;
        std::function<void()> m_callback;
        Stream* m_stream = nullptr;
        std::vector<std::shared_ptr<SignalConnection>> m_connections;
    };
} // namespace Veltrano
