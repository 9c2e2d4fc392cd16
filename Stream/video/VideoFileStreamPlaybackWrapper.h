// VideoFileStreamPlaybackWrapper: lets the host's selection widget (the frame slider with play, stop and loop
// buttons) drive a VideoFileStream. The plug-in registers one at start-up. It has no state: the refresh
// function goes to the one process-wide forwarder that all wrappers share, so only one stream in the process
// calls back at a time. Called on the GUI thread. Every operation but supported() expects a VideoFileStream;
// given anything else they answer false and change nothing.
#pragma once

#include "Host/gui/app/SelectionWidget.h"

#include <functional>

namespace Veltrano
{
    class Data;

    class VideoFileStreamPlaybackWrapper : public SelectionWidget::PlaybackWrapper
    {
    public:
        VideoFileStreamPlaybackWrapper() = default;
        ~VideoFileStreamPlaybackWrapper() override;

        // Whether the item is a VideoFileStream; false for null.
        bool supported(Data* data) override;
        // Whether the stream is Running.
        bool running(Data* data) override;
        // Start or stop the stream and wait for the outcome; must not be called on the stream's worker thread.
        bool start(Data* data) override;
        bool stop(Data* data) override;
        bool looping(Data* data) override;
        void setLooping(Data* data, bool looping) override;
        // From now on `callback` is called on the stream's capture thread for every frame and on its worker when
        // playback ends (the stream falls back to Open); the previous stream no longer calls anything once this
        // returns. Null data, or data that is no VideoFileStream, watches nothing.
        void setUpdateGuiCallback(Data* data, std::function<void()> callback) override;
        void setPlaySelected(Data* data, bool playSelected) override;
    };
} // namespace Veltrano
