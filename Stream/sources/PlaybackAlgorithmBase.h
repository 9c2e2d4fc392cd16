// PlaybackAlgorithmBase: the playback settings (looping, frame rate, speed factor, skipping of delayed
// frames) and the operations through which the playback controller drives an algorithm that plays recorded
// data back as streams.
#pragma once

#include "Stream/core/StreamAlgorithm.h"

#include <optional>

namespace Veltrano
{
    class PlaybackAlgorithmBase : public StreamAlgorithm
    {
    public:
        PlaybackAlgorithmBase() = default;
        ~PlaybackAlgorithmBase() override;

        virtual void setSpeedFactor(double factor) = 0;
        virtual double speedFactor() const { return m_speedFactor; }
        virtual void setFps(double fps) = 0;
        virtual double fps() const { return m_fps; }
        virtual void setSkipDelayedFrames(bool skip) = 0;
        virtual bool skipDelayedFrames() const { return m_skipDelayedFrames; }
        virtual void setLoop(bool loop) = 0;
        virtual bool loop() const { return m_loop; }

        // Whether the played data has timestamps, and whether they are evenly spaced.
        virtual bool timestampValid() const = 0;
        virtual bool timestampValidAndEquidistant() const = 0;
        // The rate of evenly spaced timestamps; empty when unknown.
        virtual std::optional<double> calculatedInitialFps() const = 0;
        // The streams' rates changed: they are copied into the settings.
        virtual void streamParametersChanged() = 0;

    protected:
        bool m_loop = true;
        double m_fps = 30.0;
        double m_speedFactor = 1.0;
        bool m_skipDelayedFrames = false;
    };
}
