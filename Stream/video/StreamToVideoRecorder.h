// StreamToVideoRecorder: writes the 8-bit images of an image stream's frames into a video file through the
// host's video file recorder, encoding on the thread that emits each frame. One frame out of `skip` is
// recorded. Frame intake, initialisation and finalisation are serialised by one mutex; the stream must
// outlive the recorder (its destructor disconnects first).
#pragma once

#include "Host/core/LogOwner.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class ImageStream;
    class SignalConnection;
    class StreamData;

    namespace FFmpegHelper
    {
        class VideoFileRecorder;
    }

    class StreamToVideoRecorder
    {
    public:
        // Connects the frame intake at once; frames are dropped until initialize() succeeded.
        explicit StreamToVideoRecorder(ImageStream* stream);
        ~StreamToVideoRecorder();
        StreamToVideoRecorder(const StreamToVideoRecorder&) = delete;
        StreamToVideoRecorder& operator=(const StreamToVideoRecorder&) = delete;

        // Opens the file (output pixel format 1); true when the video file recorder answered 0.
        bool initialize(int width, int height, int fps, const std::string& format, const std::string& encoder,
                        const std::vector<std::pair<std::string, std::string>>& options, const std::string& path);
        // Finishes the file; false when it failed at any point or never got a frame (failure() says why). A
        // failed file stays when a decoder still reads frames from it (framesKept()), and is removed otherwise.
        bool finalize();
        // Why the file could not be written (opened, a frame, its end), or that it got no frame; empty while it
        // could.
        std::string failure();
        // The frames a decoder reads from the failed file finalize() kept; 0 when none was kept.
        long long framesKept();
        // Records the next frame and then one frame in every n.
        void setSkip(int n);
        void clear();
        bool ok() const;

        void onStreamData(const std::shared_ptr<const StreamData>& data);

    private:
        // Whom what the recording logs belongs to (LogOwner): the algorithm that made it, whoever ends it.
        const void* const m_logOwner = LogOwner::current();
        std::shared_ptr<SignalConnection> m_connection;
        ImageStream* m_stream;
        std::mutex m_mutex;
        int32_t m_skip = 1;
        int32_t m_skipCounter = 0;
        std::unique_ptr<FFmpegHelper::VideoFileRecorder> m_recorder;
    };
} // namespace Veltrano
