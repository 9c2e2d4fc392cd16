// VideoFileRecorder: encodes 8-bit images into a video file with FFmpeg: a container by its muxer name, an
// encoder by name with "key=value" options, a fixed size and rate. Each image is scaled bilinearly to the
// file's size; frame n has the time n / fps. FFmpeg stays out of this header. Not synchronised: one thread
// (or a caller's lock) at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class MemImage;

    namespace FFmpegHelper
    {
        class VideoFileRecorder
        {
        public:
            // The result of initialize().
            enum Result : int
            {
                Success = 0,
                UnknownFormat = 1,
                UnknownEncoder = 2,
                EncoderNotOpened = 3,
                FileNotWritten = 4,
                // The container writes no video of the encoder's coding that a decoder reads into the file named
                // (checksums, timestamps, a coding it cannot describe), or writes files of its own instead of it.
                FormatRefusesEncoder = 5,
            };

            VideoFileRecorder();
            // Finishes a file still being written, as finalize().
            ~VideoFileRecorder();
            VideoFileRecorder(const VideoFileRecorder&) = delete;
            VideoFileRecorder& operator=(const VideoFileRecorder&) = delete;

            // Starts a file; a file still open is discarded first (a failure of it is forgotten). Output pixel
            // format 1 is YUV 4:2:0 planar (the only one). The options go to the encoder; keys it does not know
            // give one level-3 line. A hardware encoder (NVENC, QSV, VAAPI, AMF) that does not open here falls
            // back to the software encoder of the same coding (libx264, libx265) with a level-3 line. A missing
            // parent directory of the path is created. A container whose muxer opens what it writes itself (other
            // files than the one named, or none) is refused, and so is a pair whose file, two grey frames written
            // into memory, holds no video of the coding a decoder reads; either line names both. The finished file
            // must give a decoded frame of a video stream of the coding, whatever the muxer answered, or it fails
            // and is removed. What fails is told once (level 4) and kept as failure().
            int initialize(int width, int height, int fps, int outputPixelFormat, const std::string& format,
                           const std::string& encoder, const std::vector<std::pair<std::string, std::string>>& options,
                           const std::string& path);
            // Whether frames may be given: after a successful initialize() and before finalize() or clear().
            bool ok() const;
            // Encodes one 8-bit image of 1 (grey), 3 (RGB) or 4 (RGBA) channels; false when it was not written.
            // A frame the file could not take (a full disk, an encoder error) fails the file: told once, kept as
            // failure(), and no frame is taken afterwards (ok() is false).
            bool encodeFrame(const MemImage& image);
            // Flushes the encoder, writes the trailer and closes the file. False when the file failed at any
            // point since initialize() (its failure() says why), and when it never got a frame ("No frame was
            // recorded"). A file that failed is finished as far as the disk takes it (what the disk refused is
            // held back and written at the end, once); it stays when a decoder reads frames from it
            // (framesKept()) and is removed otherwise, as is a file without a frame. True without a file.
            bool finalize();
            // Why the last file could not be written (opened, a frame, its end, its close); empty while it could.
            std::string failure() const;
            // The frames a decoder reads from the last file, when it failed and was kept; 0 otherwise.
            long long framesKept() const;
            // Closes the file without finishing it (judged as finalize() judges a file).
            void clear();
            // Frames encoded since initialize().
            long long framesWritten() const;

        private:
            struct Impl;
            std::unique_ptr<Impl> m_impl;
        };
    } // namespace FFmpegHelper
} // namespace Veltrano
