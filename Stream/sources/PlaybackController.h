// PlaybackController: the panel with which a user controls a playback: looping, frame rate or speed factor,
// and skipping of delayed frames. It sets the algorithm and, directly, the playback stream it shows. The
// first display adapts the form to the recording once: the rate range of evenly spaced recordings, speed
// mode for recordings with uneven timestamps, no speed mode for recordings without timestamps.
// GUI thread; the algorithm's parameter notifications may come from any thread (they are queued here).
#pragma once

#include "Stream/gui/StreamControllerBase.h"

#include <memory>

class Ui_PlaybackController;

namespace Veltrano
{
    class PlaybackAlgorithmBase;

    class PlaybackController : public StreamControllerBase
    {
        Q_OBJECT

    public:
        // What a control of the form changed: the loop, the skipping of delayed frames, the rate (the mode with
        // the rate it shows), or everything.
        enum class Change
        {
            Loop,
            SkipDelayedFrames,
            Rate,
            All,
        };

        explicit PlaybackController(PlaybackAlgorithmBase* algorithm);
        ~PlaybackController() override;

        void init() override;
        Ui_PlaybackController& form() const { return *m_ui; }

    public slots:
        // Every widget into the algorithm and the shown playback stream.
        void updateAlgorithm();
        // Queues updateGUI on this controller's thread.
        void onAlgorithmParametersChanged() override;
        // The algorithm and the shown playback stream into the widgets.
        void updateGUI();

    private:
        // What `change` names, from the widgets into the algorithm and the shown playback stream.
        void write(Change change);

        PlaybackAlgorithmBase* m_algorithm;
        std::shared_ptr<Ui_PlaybackController> m_ui;
        bool m_initialised = false;
    };
}
