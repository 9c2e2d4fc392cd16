/*
 * Turns the host's playback requests, which name only a data item, into calls on the video file
 * stream behind it. Each request casts the item anew and keeps no pointer, so a stream deleted
 * between two requests leaves nothing dangling here. Start and stop wait for the result of the
 * stream's asynchronous operation.
 */
#include "Stream/video/VideoFileStreamPlaybackWrapper.h"

#include "Stream/video/PlaybackForwarder_p.h"
#include "Stream/video/VideoFileStream.h"

#include <utility>

namespace Veltrano
{
    VideoFileStreamPlaybackWrapper::~VideoFileStreamPlaybackWrapper() = default;

    bool VideoFileStreamPlaybackWrapper::supported(Data* data)
    {
        return dynamic_cast<VideoFileStream*>(data) != nullptr;
    }

    bool VideoFileStreamPlaybackWrapper::running(Data* data)
    {
        auto* stream = dynamic_cast<VideoFileStream*>(data);
        return stream && stream->currentState() == Stream::Running;
    }

    bool VideoFileStreamPlaybackWrapper::start(Data* data)
    {
        auto* stream = dynamic_cast<VideoFileStream*>(data);
        // The cast is tested first, so a foreign item answers false without waiting; otherwise
        // get() blocks the caller until the stream has answered.
        return stream && stream->startAsync().get();
    }

    bool VideoFileStreamPlaybackWrapper::stop(Data* data)
    {
        auto* stream = dynamic_cast<VideoFileStream*>(data);
        return stream && stream->stopAsync().get();
    }

    bool VideoFileStreamPlaybackWrapper::looping(Data* data)
    {
        auto* stream = dynamic_cast<VideoFileStream*>(data);
        return stream && stream->looping();
    }

    void VideoFileStreamPlaybackWrapper::setLooping(Data* data, bool looping)
    {
        if (auto* stream = dynamic_cast<VideoFileStream*>(data))
            stream->setLooping(looping);
    }

    void VideoFileStreamPlaybackWrapper::setUpdateGuiCallback(Data* data, std::function<void()> callback)
    {
        // Unlike in the setters, a null from the cast is passed on, because the forwarder has to
        // hear of it to stop watching the previous stream.
        PlaybackForwarder::instance().watch(dynamic_cast<VideoFileStream*>(data), std::move(callback));
    }

    void VideoFileStreamPlaybackWrapper::setPlaySelected(Data* data, bool playSelected)
    {
        if (auto* stream = dynamic_cast<VideoFileStream*>(data))
            stream->setPlaySelected(playSelected);
    }
} // namespace Veltrano
