// PlaybackStreamBase<T>: the timing of the playback streams, mixed into the stream T that derives from it.
//
// It keeps the recorded timestamps of the played data, classifies them (none, equidistant, not equidistant),
// holds the rate either as a frame rate (fps mode) or as a speed factor applied to the recorded timestamps
// (speed mode), turns that into a schedule and drives a host PlaybackTimer with it. T installs the timer
// callback and calls startPlaybackTimer() from its startImpl().
//
// Threads: the rate setters run on the caller's thread. A running stream is restarted through its own stop
// and start, each waited for, keeping the current index; a paused stream hands the new schedule to its paused
// timer, which continues at the new rate from the current index on resume. The rate members are guarded by a
// small lock so the controller may read them while the stream's worker builds a schedule; the current index
// is written by the timer thread and read by the worker, hence atomic.
// No rate plays faster than the simulated sources may (FramePacer::highestRate): a frame rate above it, or a
// speed factor that would play the recording's frames faster on average, is set back to it with one warning.
#pragma once

#include "Host/core/Log.h"
#include "Host/thread/PlaybackTimer.h"
#include "Stream/core/Signal.h"
#include "Stream/core/Stream.h"
#include "Stream/sources/FramePacer_p.h"
#include "Stream/sources/PlaybackTimestampReview.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    template <typename T>
    class PlaybackStreamBase
    {
    public:
        enum TimestampState : int32_t
        {
            None = 0,
            Equidistant = 1,
            NotEquidistant = 2,
        };

        static constexpr double m_initialFps = 30.0;
        static constexpr double m_initialSpeedFactor = 1.0;
        static constexpr double highestRate = Sources::FramePacer::highestRate;
        // The least frame rate or speed factor the stream takes.
        static constexpr double lowestRate = 0.001;
        // Whether a frame rate or speed factor is one the stream takes (finite, at least lowestRate), and the
        // lines that refuse one.
        static bool isUsableRate(double value) { return value >= lowestRate && std::isfinite(value); }
        static constexpr const char* fpsRefusal = "Frame rate has to be a finite number of at least 0.001.";
        static constexpr const char* speedFactorRefusal = "Speed factor has to be a finite number of at least 0.001.";

        explicit PlaybackStreamBase(Stream* parentStream)
            : m_parentStream(parentStream), m_timer(std::make_unique<Threading::PlaybackTimer>())
        {
            m_timer->setLooped(true);
            m_timer->setSkipDelayedFrames(false);
        }
        ~PlaybackStreamBase() = default;
        PlaybackStreamBase(const PlaybackStreamBase&) = delete;
        PlaybackStreamBase& operator=(const PlaybackStreamBase&) = delete;

        // Emitted after the timestamps, the frame rate or the speed factor changed (on the setter's thread).
        SignalImpl<false> signalParametersChanged;

        // Stores the frame count and timestamps and classifies them; called once by T's constructor. Timestamps
        // that do not advance count as none (fps mode at the initial rate, one warning naming why); single bad
        // values are skipped (PlaybackTimestampReview).
        void setTimestamps(int count, std::optional<std::vector<double>> timestamps)
        {
            const char* unusable = nullptr;
            if (timestamps)
            {
                const auto verdict = PlaybackTimestampReview::review(*timestamps);
                if (verdict != PlaybackTimestampReview::Verdict::Advancing)
                {
                    unusable = PlaybackTimestampReview::reason(verdict);
                    timestamps.reset();
                }
            }
            {
                std::lock_guard<std::mutex> lock(m_rateMutex);
                m_calculatedInitialFps.reset();
                m_frameCount = count;
                m_timestamps = std::move(timestamps);
                if (!m_timestamps)
                {
                    m_state = None;
                    const double rate = m_fps ? *m_fps : m_initialFps;
                    if (unusable)
                        VELTRANO_LOG(3, "Stream.PlaybackStreamBase",
                                     "Timestamps do not advance (" << unusable << "). Assuming initial rate of " << rate
                                                                   << " Hz");
                    else
                        VELTRANO_LOG(3, "Stream.PlaybackStreamBase",
                                     "Timestamps are invalid. Assuming initial rate of " << rate << " Hz");
                    m_fpsMode = true;
                    m_speedFactor.reset();
                    m_fps = m_initialFps;
                }
                else
                {
                    m_state = classify(*m_timestamps);
                    if (m_state == NotEquidistant)
                    {
                        m_speedFactor = 1.0;
                        m_fps.reset();
                    }
                }
            }
            signalParametersChanged.emitSignal();
        }

        virtual void setFps(double value)
        {
            if (!isUsableRate(value))
            {
                VELTRANO_LOG(3, "Stream.PlaybackStreamBase", fpsRefusal);
                return;
            }
            if (value > highestRate)
            {
                VELTRANO_LOG(3, "Stream.PlaybackStreamBase",
                             "'" << displayName() << "': a rate of " << value
                                 << " frames per second is more than the stream can give; it runs at " << highestRate
                                 << ".");
                value = highestRate;
            }
            {
                std::lock_guard<std::mutex> lock(m_rateMutex);
                m_speedFactor.reset();
                m_fps = value;
                m_fpsMode = true;
                if (m_state == Equidistant && m_calculatedInitialFps)
                    m_speedFactor = value / *m_calculatedInitialFps;
            }
            signalParametersChanged.emitSignal();
            applyRateChange();
        }

        virtual void setSpeedFactor(double value)
        {
            if (!isUsableRate(value))
            {
                VELTRANO_LOG(3, "Stream.PlaybackStreamBase", speedFactorRefusal);
                return;
            }
            std::optional<double> recordedRate;
            {
                std::lock_guard<std::mutex> lock(m_rateMutex);
                if (m_state == None)
                {
                    VELTRANO_LOG(3, "Stream.PlaybackStreamBase",
                                 "Speed factor is inactive because there are no timestamps or the timestamps are invalid.");
                    return;
                }
                recordedRate = meanRecordedRate();
            }
            if (recordedRate && value * *recordedRate > highestRate)
            {
                const double limit = highestRate / *recordedRate;
                VELTRANO_LOG(3, "Stream.PlaybackStreamBase",
                             "'" << displayName() << "': a speed factor of " << value << " plays "
                                 << value * *recordedRate << " frames per second, more than the stream can give; it "
                                 << "plays at " << limit << " (" << highestRate << " frames per second).");
                value = limit;
            }
            {
                std::lock_guard<std::mutex> lock(m_rateMutex);
                if (m_state == None)
                    return;  // the timestamps were replaced meanwhile
                m_fps.reset();
                m_speedFactor = value;
                m_fpsMode = false;
                if (m_state == Equidistant && m_calculatedInitialFps)
                    m_fps = *m_calculatedInitialFps * value;
            }
            signalParametersChanged.emitSignal();
            applyRateChange();
        }

        // Builds the schedule and starts the timer at the current index, unless it runs already. Always true.
        bool startPlaybackTimer()
        {
            if (m_timer->isRunning())
                return true;
            std::vector<double> input;
            {
                std::lock_guard<std::mutex> lock(m_rateMutex);
                input = m_timestamps ? *m_timestamps : std::vector<double>(static_cast<size_t>(std::max(0, m_frameCount)), 0.0);
            }
            m_timer->setRangeTimestamps(calculateTimestampsForStreaming(input), true);
            m_timer->start(static_cast<uint64_t>(std::max(0, m_currentIndex.load())));
            return true;
        }

        // The due time of each frame in seconds: i / f without timestamps; t[0] + i / f in fps mode;
        // t[i] / k in speed mode.
        std::vector<double> calculateTimestampsForStreaming(const std::vector<double>& t) const
        {
            std::lock_guard<std::mutex> lock(m_rateMutex);
            const double f = m_fps ? *m_fps : m_initialFps;
            const double k = m_speedFactor ? *m_speedFactor : m_initialSpeedFactor;
            std::vector<double> s(t.size());
            for (size_t i = 0; i < t.size(); ++i)
            {
                if (m_state == None)
                    s[i] = static_cast<double>(i) / f;
                else if (m_fpsMode)
                    s[i] = t[0] + static_cast<double>(i) / f;
                else
                    s[i] = t[i] / k;
            }
            return s;
        }

        std::optional<double> fps() const
        {
            std::lock_guard<std::mutex> lock(m_rateMutex);
            return m_fps;
        }
        std::optional<double> speedFactor() const
        {
            std::lock_guard<std::mutex> lock(m_rateMutex);
            return m_speedFactor;
        }
        std::optional<double> calculatedInitialFps() const
        {
            std::lock_guard<std::mutex> lock(m_rateMutex);
            return m_calculatedInitialFps;
        }
        TimestampState timestampState() const
        {
            std::lock_guard<std::mutex> lock(m_rateMutex);
            return m_state;
        }
        bool fpsMode() const
        {
            std::lock_guard<std::mutex> lock(m_rateMutex);
            return m_fpsMode;
        }
        int frameCount() const
        {
            std::lock_guard<std::mutex> lock(m_rateMutex);
            return m_frameCount;
        }
        // The timestamps the schedule goes by: the recorded ones with single bad values skipped; none when the
        // recording has none or they do not advance.
        std::optional<std::vector<double>> timestamps() const
        {
            std::lock_guard<std::mutex> lock(m_rateMutex);
            return m_timestamps;
        }
        int currentIndex() const { return m_currentIndex.load(); }
        Threading::PlaybackTimer& timer() const { return *m_timer; }
        Stream* parentStream() const { return m_parentStream; }

        // A whole number of milliseconds as a device timestamp: 0 for negative or non-finite values, saturated
        // at the top.
        static uint64_t clampedMilliseconds(double ms)
        {
            if (!std::isfinite(ms) || ms <= 0.0)
                return 0;
            if (ms >= 18446744073709551615.0)
                return UINT64_MAX;
            return static_cast<uint64_t>(ms);
        }

    protected:
        // True while a rate setter restarts the stream: the stop hook keeps the current index then.
        bool restartingForRate() const { return m_restartingForRate.load(); }

        // The arrival stamp of a frame the timer's callback sends now: its millisecond, or one after the previous
        // frame's when that is not earlier (a late frame sent right after its predecessor, a clock set back), so
        // that the stamps increase strictly across rounds and runs. Timer callbacks only.
        uint64_t arrivalStamp()
        {
            const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            return Sources::FramePacer::strictStamp(m_lastArrivalStamp, now);
        }

        Stream* const m_parentStream;
        std::unique_ptr<Threading::PlaybackTimer> m_timer;
        std::atomic<int> m_currentIndex{0};

    private:
        // The stream's name for a warning ("Playback" for a stream without one).
        std::string displayName() const
        {
            const std::string own = static_cast<const T&>(*this).name();
            return own.empty() ? "Playback" : own;
        }

        // The recording's frames per second on average at speed 1; empty without two advancing timestamps.
        // Expects m_rateMutex held.
        std::optional<double> meanRecordedRate() const
        {
            if (m_state == Equidistant && m_calculatedInitialFps)
                return m_calculatedInitialFps;
            if (!m_timestamps || m_timestamps->size() < 2)
                return std::nullopt;
            const double span = m_timestamps->back() - m_timestamps->front();
            if (!(span > 0.0) || !std::isfinite(span))
                return std::nullopt;
            return static_cast<double>(m_timestamps->size() - 1) / span;
        }

        TimestampState classify(const std::vector<double>& t)
        {
            if (t.size() < 2)
                return NotEquidistant;
            double minimum = 0.0, maximum = 0.0, sum = 0.0;
            for (size_t i = 1; i < t.size(); ++i)
            {
                const double d = t[i] - t[i - 1];
                if (!(d > 0.0))
                    return NotEquidistant;
                minimum = i == 1 ? d : std::min(minimum, d);
                maximum = i == 1 ? d : std::max(maximum, d);
                sum += d;
            }
            const double mean = sum / static_cast<double>(t.size() - 1);
            if (!(minimum >= 0.95 * mean && maximum <= 1.05 * mean) || !std::isfinite(mean))
                return NotEquidistant;
            m_calculatedInitialFps = 1.0 / mean;
            m_fpsMode = true;
            m_speedFactor = 1.0;
            m_fps = m_calculatedInitialFps;
            return Equidistant;
        }

        void applyRateChange()
        {
            if (m_timer->isPaused())
            {
                std::vector<double> input;
                {
                    std::lock_guard<std::mutex> lock(m_rateMutex);
                    input = m_timestamps ? *m_timestamps
                                         : std::vector<double>(static_cast<size_t>(std::max(0, m_frameCount)), 0.0);
                }
                m_timer->setRangeTimestamps(calculateTimestampsForStreaming(input), true);
                return;
            }
            if (!m_timer->isRunning())
                return;
            T& self = static_cast<T&>(*this);
            m_restartingForRate = true;
            self.stopAsync().wait();
            m_restartingForRate = false;
            self.startAsync().wait();
        }

        mutable std::mutex m_rateMutex;
        TimestampState m_state = None;
        int m_frameCount = 0;
        std::optional<std::vector<double>> m_timestamps;
        std::optional<double> m_fps;
        std::optional<double> m_speedFactor;
        bool m_fpsMode = true;
        std::optional<double> m_calculatedInitialFps;
        std::atomic<bool> m_restartingForRate{false};
        std::optional<uint64_t> m_lastArrivalStamp;  // timer callbacks only
    };
}
