// The native live image file (".bin", docs/vlo-format.md): a header, one frame record per image as it
// arrives, and a closing record with the timestamps. Frames are written on the calling thread, in the order
// given, each record flushed at once, so a file cut short still holds every complete frame. Lossless FFV1
// compression of 8-bit images is chosen with setCompressionOptions(64, ...); it runs on threads of the writer,
// several frames at a time, and a compressed frame is written by a later call (addFrameAsync, closeAsync, or the
// destructor into the stream last given) once it and the frames before it are compressed.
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
    class Ffv1EncoderPool;
    class MemImage;
    class SharedImageSet;
    struct PixelCrc;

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
        // Writes one frame record and its pixels; a compressed frame is written later, compressed from the
        // image's own pixels, which must not change meanwhile (the writer holds the image until then).
        // Throws std::runtime_error when writing this or an earlier frame fails or the image cannot be
        // compressed; the frames still being compressed are then dropped. `crc`, when given, is the CRC-32 of
        // the image's pixels computed ahead (PixelCrcThread): a raw frame waits for it rather than computing its
        // own, unless it is the CRC of other bytes.
        void addFrameAsync(std::shared_ptr<const MemImage> image, std::ostream& stream, double timestamp,
                           const PixelCrc* crc = nullptr);
        // The same for an image the caller may change or free at once: a compressed frame's pixels are copied.
        void addFrameAsync(const MemImage& image, std::ostream& stream, double timestamp);
        // Writes the frames still being compressed, then the closing record: the frame count and the timestamps.
        // False when writing fails.
        bool closeAsync(std::ostream& stream, const std::vector<double>& timestamps);

        // Frames added, including those still being compressed.
        int framesWritten() const { return m_frames; }
        // Frames whose records are in the stream: those added, less those still being compressed.
        int framesInFile() const;
        // Goes on with a file whose header and first `frames` frame records are whole, after a write failed
        // (the stream now ends after those records): the next frame added is frame `frames`.
        void resume(int frames);

    private:
        struct Pending;
        // Writes compressed frames in order: all of them with keep 0, otherwise those ready at the head and as
        // many more as leave at most `keep` waiting.
        void writeCompressed(std::ostream& stream, size_t keep);
        // `owner` keeps the pixels of a compressed frame; without one they are copied.
        void addFrame(const MemImage& image, std::shared_ptr<const void> owner, std::ostream& stream,
                      double timestamp, const PixelCrc* crc);

        int m_mode = 0;
        bool m_started = false;
        int m_frames = 0;
        std::unique_ptr<Ffv1EncoderPool> m_pool;
        std::vector<Pending> m_pending;  // in frame order
        std::ostream* m_stream = nullptr;  // where pending frames go when the writer is destroyed
    };
}
