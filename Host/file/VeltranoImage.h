// The native live image file (".bin", docs/vlo-format.md): a header, one frame record per image as it
// arrives, and a closing record with the timestamps. Frames are written on the calling thread, each record
// flushed at once, so a file cut short still holds every complete frame. Lossless FFV1 compression of 8-bit
// images is chosen with setCompressionOptions(64, ...).
// One writer writes one file and is used by one thread.
#pragma once

#include "Host/core/NotCopyable.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Veltrano
{
    class MemImage;
    class SharedImageSet;

    class VeltranoImage : public Utils::NotCopyable
    {
    public:
        // The compression mode of FFV1.
        static constexpr int CompressionFfv1 = 64;

        VeltranoImage();
        ~VeltranoImage();

        // Mode 0 writes raw pixels, 64 FFV1 (8-bit images only). The other arguments are unused.
        void setCompressionOptions(int mode, int, int, int);

        // Writes the file header and the header record (the set's name, properties and the descriptor of its
        // first image). Throws std::runtime_error with the reason when the stream refuses the bytes.
        void startSaveAsync(const SharedImageSet* set, std::ostream& stream, void* progress = nullptr);
        // Writes one frame record and its pixels. Throws std::runtime_error when writing fails or the image
        // cannot be compressed.
        void addFrameAsync(const MemImage& image, std::ostream& stream, double timestamp);
        // Writes the closing record: the frame count and the timestamps. False when writing fails.
        bool closeAsync(std::ostream& stream, const std::vector<double>& timestamps);

        int framesWritten() const { return m_frames; }

    private:
        class Encoder;
        int m_mode = 0;
        bool m_started = false;
        int m_frames = 0;
        std::unique_ptr<Encoder> m_encoder;
    };
}
