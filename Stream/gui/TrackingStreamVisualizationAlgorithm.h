// TrackingStreamVisualizationAlgorithm: turns one live tracking stream into one growing TrackingSequence per
// instrument, held by the live container, updated on the GUI thread at most "trackingMaxFPS" times a second,
// so that its controller can draw the instruments' paths. The stream's thread only queues each frame (the
// base) and requests an update when none is pending; the debouncer's update on the GUI thread turns the queued
// frames into samples, moves them into the live set, trims each sequence to "trackingBufferSize" samples and
// announces (signalTrackingChanged, GUI thread) when the number of instruments changed.
// The controller calls start() before anything is buffered. The stream must outlive the algorithm.
#pragma once

#include "Stream/gui/LiveStreamProcessingAlgorithm.h"

#include "Stream/core/Signal.h"

#include <memory>

namespace Veltrano
{
    class DataList;
    class Debouncer;
    class TrackingStream;

    class TrackingStreamVisualizationAlgorithm : public LiveStreamProcessingAlgorithm
    {
    public:
        // True when the list holds exactly one item and it is a tracking stream; with `out` it then stores a new
        // algorithm on that stream there (the caller owns it). Otherwise false, `out` untouched.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        explicit TrackingStreamVisualizationAlgorithm(TrackingStream* stream);
        // Stops buffering and ends the connections before the debouncer goes, so that no frame arriving
        // meanwhile reaches a destroyed debouncer.
        ~TrackingStreamVisualizationAlgorithm() override;

        // Sets the status to success; the updates come from the debouncer.
        void compute() override;
        // "clearLiveOnTrackingChanged", "trackingMaxFPS" and "trackingBufferSize", where present; a rate takes
        // effect at once. The base's parameters are not read. Null does nothing.
        void configure(const Properties* record) override;
        // The same three keys, in that order, without defaults, with their ranges. Null does nothing.
        void configuration(Properties* record) const override;

        // Updates a second at most (0: no limit), up to 1000.
        void setTrackingUpdateFPS(int fps) { p_maxFps.setValue(fps); }
        int trackingUpdateFPS() const { return p_maxFps.value(); }
        // Samples kept per live sequence (100 unless given); 0 keeps all, up to 99999.
        void setTrackingBufferSize(int size) { p_bufferSize.setValue(size); }
        int trackingBufferSize() const { return p_bufferSize.value(); }
        // Whether a change in the number of instruments starts every live sequence afresh (true).
        void setTrackingChangedClearsLive(bool clear) { p_clearLive.setValue(clear); }
        bool trackingChangedClearsLive() const { return p_clearLive.value(); }

        // The update, as the debouncer runs it (GUI thread).
        void update();

        // After an update in which the number of instruments changed; GUI thread.
        SignalImpl<false> signalTrackingChanged;

    private:
        std::unique_ptr<Debouncer> m_debouncer;
        Parameter<bool> p_clearLive{"clearLiveOnTrackingChanged", true, this};
        Parameter<int> p_maxFps{"trackingMaxFPS", 60, this};
        Parameter<int> p_bufferSize{"trackingBufferSize", 100, this};
    };
} // namespace Veltrano
