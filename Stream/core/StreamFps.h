// Frame-rate meter of a stream: records the timestamp of every frame the stream emits and reports the rate
// over the last N intervals (N + 1 frames). Every state change of the stream starts the measurement afresh.
// The rate is one measured now: once no frame has come for longer than two of the window's periods or a second,
// whichever is longer, it is at most one frame per the time since the last frame, so that it falls when frames
// stop (measured on the steady clock, whatever the frames' timestamps say).
// Threads: onStreamData runs on the emitting thread, the state reaction on the thread that changed the state,
// the readers on any thread; one mutex serialises them. Destroying the meter ends its connections.
#pragma once

#include "Host/signal/SignalReceiver.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class Stream;
    class StreamData;

    class StreamFps : public SignalReceiver
    {
    public:
        // 10 frames, no rounding, no update interval, arrival timestamps.
        StreamFps();
        ~StreamFps() override;

        // Follows the stream's frames and state changes; the stream must outlive the connection (or call
        // disconnect). Connecting twice records every frame twice.
        void connect(Stream* stream);
        void disconnect(Stream* stream);

        // Records one frame. Frames are read, never kept.
        void onStreamData(std::shared_ptr<const StreamData> data);

        // Window size N: the rate is computed over N intervals. Values below 2 become 1. A new value restarts
        // the measurement.
        void setNumberOfFrames(int frames);
        // Decimals kept in the rate; only 0 to 10 round, anything else (negative included) leaves it as measured.
        void setRounding(int decimals);
        // Minimum timestamp distance between two recomputations, in seconds; 0 recomputes on every frame.
        // Measured in the unit of the recorded timestamps, read as milliseconds.
        void setUpdateInterval(double seconds);
        // Records device timestamps instead of arrival timestamps. A new value restarts the measurement.
        void setUseDeviceTimestamp(bool useDevice);

        // The rate in frames per second (for millisecond timestamps); 0 until N + 1 frames were recorded; lower
        // when frames stopped (see above). Clears the changed flag.
        double fps();
        // Whether the last recomputation changed the rate and fps() has not been read since.
        bool changed() const;

    private:
        // The recomputation over the current window and the restart of the measurement; both expect m_mutex
        // held. Neither touches the last-update time; clear() leaves the changed flag as it is.
        void update();
        void clear();
        double rounded(double rate) const;

        mutable std::mutex m_mutex;
        std::vector<uint64_t> m_history;
        bool m_useDeviceTimestamp = false;
        bool m_changed = false;
        int32_t m_numberOfFrames = 10;
        int32_t m_rounding = 0;
        int32_t m_writeIndex = 0;
        double m_rate = 0.0;
        double m_updateIntervalMs = 0.0;
        uint64_t m_lastUpdate = 0;
        // When the last frame came, and the window's span in timestamp milliseconds at the last recomputation.
        std::chrono::steady_clock::time_point m_lastFrameAt;
        double m_windowSpanMs = 0.0;
    };
}
