// FFmpegHelper::VideoCapture: reads the frames of a video file one after another, or from any frame on
// (frame-accurate seeking), converted into 8-bit images. FFmpeg stays out of this header. Not synchronised:
// one thread (or a caller's lock) at a time.
#pragma once

#include <memory>
#include <string>

namespace Veltrano
{
    class MemImage;

    namespace FFmpegHelper
    {
        class VideoCapture
        {
        public:
            // Opens the file's best video stream. The two further arguments are accepted for callers written
            // against the host's signature and are not used. Throws std::runtime_error with FFmpeg's message
            // when the file cannot be opened or has no video stream or decoder.
            VideoCapture(const std::string& path, bool unusedConvert = true, int unusedBufferSize = 100);
            ~VideoCapture();
            VideoCapture(const VideoCapture&) = delete;
            VideoCapture& operator=(const VideoCapture&) = delete;

            int width() const;
            int height() const;
            // The stream's average frame rate; 0 when the file does not give one.
            double fps() const;
            // The container's frame count, or the video packets counted when the file was opened.
            int numFrames() const;

            // Makes frame `index` (from 0) the next one read: seeks to the key frame before it and decodes
            // forward. False when the file has no such frame.
            bool setPosition(int index);
            // Reads the next frame, scaled bilinearly into the image's size and channels (1 grey, 3 RGB,
            // 4 RGBA; 8-bit, one slice). False at the end of the file or for an image of another kind. The last
            // frames held back by the decoder are read too.
            bool readNextFrameResized(MemImage& image);
            // The time of the frame last read, in seconds from the stream's start.
            double lastTimestamp() const;
            // How often setPosition was called.
            int setPositionCalls() const;

        private:
            struct Impl;
            std::unique_ptr<Impl> m_impl;
        };
    } // namespace FFmpegHelper
} // namespace Veltrano
