/*
 * Serialises images into numbered frame sections, each built in a Bytes buffer and sent through
 * writeSection, which turns any stream failure into an exception. startSaveAsync or resume must
 * come first, because addFrame refuses to work until one of them has set m_started. A raw frame
 * reaches the stream inside addFrame, while a compressed one waits in m_pending until
 * writeCompressed takes it from the head. Draining that queue from the front, and emptying it
 * before a raw frame or the closing section, keeps file order equal to call order whatever order
 * the encoders finish in.
 */
#include "Host/file/VeltranoImage.h"

#include "Host/config/PropertiesIO.h"
#include "Host/file/Ffv1Codec_p.h"
#include "Host/file/Ffv1EncoderPool_p.h"
#include "Host/file/PixelCrcThread.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/thread/UsableCpus.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

namespace Veltrano
{
    namespace
    {
        constexpr uint8_t kMagic[8] = {0x89, 'V', 'L', 'B', '\r', '\n', 0x1a, '\n'};
        // Version 2: a frame's section ends with the CRC-32 of its pixels, so that a reader can tell a whole
        // frame from one that lost, gained or changed bytes, whatever happened beside it.
        constexpr uint32_t kVersion = 2;
        constexpr uint32_t kHeaderSection = 16;
        constexpr uint32_t kFrameSection = 17;
        constexpr uint32_t kClosingSection = 18;

        // Growing buffer for one section or header. Numbers are appended as they lie in memory,
        // without padding and in the host's byte order, so the order of calls is the file layout.
        class Bytes
        {
        public:
            void u8(uint8_t v) { m_data.push_back(v); }
            void u32(uint32_t v) { raw(&v, 4); }
            void i32(int32_t v) { raw(&v, 4); }
            void u64(uint64_t v) { raw(&v, 8); }
            void f64(double v) { raw(&v, 8); }
            void string(const std::string& s)
            {
                // The length comes first and no terminator follows, so text containing zero bytes
                // survives.
                u32(static_cast<uint32_t>(s.size()));
                raw(s.data(), s.size());
            }
            void raw(const void* p, size_t n)
            {
                const auto* b = static_cast<const uint8_t*>(p);
                m_data.insert(m_data.end(), b, b + n);
            }
            // Appends 61 bytes: 4 for the type, 16 for the four sizes, 24 for the spacing, 1 for
            // the flag and 16 for shift and scale.
            void descriptor(const ImageDescriptor& d)
            {
                u32(static_cast<uint32_t>(d.pixelType));
                i32(d.width);
                i32(d.height);
                i32(d.slices);
                i32(d.channels);
                for (int i = 0; i < 3; ++i)
                    f64(d.spacing[i]);
                u8(d.isMetric ? 1 : 0);
                f64(d.shift);
                f64(d.scale);
            }
            const std::vector<uint8_t>& data() const { return m_data; }

        private:
            std::vector<uint8_t> m_data;
        };

        // libdeflate's CRC-32 (carry-less multiplication): zlib's table-driven one costs about as much as the
        // write of the pixels itself.
        uint32_t pixelCrc(const void* data, size_t size)
        {
            // Gives the same values as zlib's crc32, so a reader can check them with either
            // library.
            return libdeflate_crc32(0, data, size);
        }

        std::string osReason()
        {
            return errno != 0 ? std::string(std::strerror(errno)) : std::string("the stream refused the bytes");
        }

        // One section (kind, length, payload, CRC-32) and optional bytes that follow it uncovered; flushed.
        void writeSection(std::ostream& stream, uint32_t kind, const Bytes& payload, const void* extra = nullptr,
                          size_t extraSize = 0)
        {
            // The length field counts the payload only. An 86-byte payload with 100 extra bytes
            // takes 12 + 86 + 4 + 100 = 202 bytes but records 86, so the payload itself has to
            // state the size and CRC of what follows.
            Bytes head;
            head.u32(kind);
            head.u64(payload.data().size());
            const uint32_t crc = static_cast<uint32_t>(
                crc32_z(crc32_z(0, nullptr, 0), payload.data().data(), payload.data().size()));
            Bytes tail;
            tail.u32(crc);
            // Cleared so that osReason cannot report an error left over from an earlier, unrelated
            // call.
            errno = 0;
            stream.write(reinterpret_cast<const char*>(head.data().data()), static_cast<std::streamsize>(head.data().size()));
            stream.write(reinterpret_cast<const char*>(payload.data().data()),
                         static_cast<std::streamsize>(payload.data().size()));
            stream.write(reinterpret_cast<const char*>(tail.data().data()), static_cast<std::streamsize>(tail.data().size()));
            if (extraSize)
                stream.write(static_cast<const char*>(extra), static_cast<std::streamsize>(extraSize));
            // Flushing before the test brings out errors of bytes that were still buffered. One
            // test is enough, since a failed stream stays failed and ignores later writes.
            stream.flush();
            if (!stream)
                throw std::runtime_error("Writing the live image file failed: " + osReason());
        }
    }

    // A frame record whose pixels are being compressed: its payload so far and the packet to come.
    struct VeltranoImage::Pending
    {
        // Ends with the descriptor while queued; writeCompressed appends the flag, size and CRC,
        // which are known only once the packet exists.
        Bytes payload;
        std::future<std::vector<uint8_t>> packet;
    };

    VeltranoImage::VeltranoImage() = default;

    VeltranoImage::~VeltranoImage()
    {
        // Frames added are written even without a close, as a file cut short keeps every complete frame.
        if (m_stream && !m_pending.empty())
        {
            try
            {
                // The stream given to the last addFrame must therefore still exist if frames are
                // pending. Exceptions stop here because one leaving a destructor would end the
                // program.
                writeCompressed(*m_stream, 0);
            }
            catch (const std::exception&)
            {
            }
        }
        m_pending.clear();
    }

    void VeltranoImage::writeCompressed(std::ostream& stream, size_t keep)
    {
        size_t written = 0;
        try
        {
            for (; written < m_pending.size(); ++written)
            {
                Pending& frame = m_pending[written];
                // The queue keeps its size during the loop, so the difference is what still waits.
                // With 17 queued and keep 16, the first frame is due and is waited for (17 > 16);
                // the second (16) is written only if it is ready.
                const bool due = keep == 0 || m_pending.size() - written > keep;
                if (!due && frame.packet.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    break;
                // Blocks until the packet is there and rethrows an exception stored by the
                // encoder.
                const std::vector<uint8_t> packet = frame.packet.get();
                frame.payload.u8(1);
                frame.payload.u64(packet.size());
                // For a compressed frame the CRC covers the packet as stored, not the decoded
                // pixels.
                frame.payload.u32(pixelCrc(packet.data(), packet.size()));
                writeSection(stream, kFrameSection, frame.payload, packet.data(), packet.size());
            }
        }
        catch (...)
        {
            // The frames after a failed one cannot follow it into the file.
            m_pending.clear();
            throw;
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(written));
    }

    int VeltranoImage::framesInFile() const
    {
        // With 10 frames added and 3 still queued the result is 7.
        return m_frames - static_cast<int>(m_pending.size());
    }

    void VeltranoImage::resume(int frames)
    {
        m_pending.clear();
        m_frames = frames;
        m_started = true;
        m_stream = nullptr;
    }

    void VeltranoImage::setCompressionOptions(int mode, int, int, int)
    {
        // Read again for each frame, so the mode may change between frames. Any value other than
        // CompressionFfv1 stores raw pixels.
        m_mode = mode;
    }

    void VeltranoImage::startSaveAsync(const SharedImageSet* set, std::ostream& stream, void*)
    {
        if (!set)
            throw std::runtime_error("No image set to save");
        Bytes header;
        header.raw(kMagic, sizeof kMagic);
        header.u32(kVersion);
        errno = 0;
        stream.write(reinterpret_cast<const char*>(header.data().data()), static_cast<std::streamsize>(header.data().size()));
        if (!stream)
            throw std::runtime_error("Writing the live image file failed: " + osReason());
        Bytes payload;
        payload.string(set->name());
        payload.string(PropertiesIO::saveToString(*set->properties(), 1, "").value_or(std::string()));
        const auto first = set->size() > 0 ? set->get(0) : nullptr;
        // An empty set, or a null first image, gets a default descriptor, so the header section
        // has the same fields in every case.
        payload.descriptor(first ? first->descriptor() : ImageDescriptor());
        writeSection(stream, kHeaderSection, payload);
        // Set only after both writes succeeded, so a failed header leaves addFrame refusing
        // frames.
        m_started = true;
    }

    void VeltranoImage::addFrameAsync(std::shared_ptr<const MemImage> image, std::ostream& stream, double timestamp,
                                      const PixelCrc* crc)
    {
        if (!image)
            throw std::runtime_error("No image to write");
        // Taken before the call because argument evaluation order is unspecified: dereferencing
        // `image` beside the move could find it already empty.
        const MemImage& pixels = *image;
        addFrame(pixels, std::move(image), stream, timestamp, crc);
    }

    void VeltranoImage::addFrameAsync(const MemImage& image, std::ostream& stream, double timestamp)
    {
        // The null owner makes addFrame copy the pixels if it compresses them; a raw frame is
        // written before the call returns and needs no copy.
        addFrame(image, nullptr, stream, timestamp, nullptr);
    }

    void VeltranoImage::addFrame(const MemImage& image, std::shared_ptr<const void> owner, std::ostream& stream,
                                 double timestamp, const PixelCrc* crc)
    {
        if (!m_started)
            throw std::runtime_error("The live image file has no header");
        const ImageDescriptor& d = image.descriptor();
        const auto* pixels = static_cast<const uint8_t*>(image.rawPointer());
        Bytes payload;
        payload.u32(static_cast<uint32_t>(m_frames));
        payload.f64(timestamp);
        payload.descriptor(d);
        m_stream = &stream;
        if (m_mode == CompressionFfv1)
        {
            if (d.pixelType != PixelType::UByte || d.slices != 1)
                throw std::runtime_error("FFV1 compresses 8-bit 2D images only");
            if (!m_pool || !m_pool->fits(d.width, d.height, d.channels))
            {
                // Packets of the old pool must be collected before it is destroyed. On first use
                // the queue is empty and this does nothing.
                writeCompressed(stream, 0);
                m_pool.reset();
                // A reported 0 gives 1 thread, and 32 gives 8.
                const int threads = std::clamp(Threading::usableCpus(), 1, 8);
                m_pool = std::make_unique<Ffv1EncoderPool>(d.width, d.height, d.channels, threads);
            }
            if (!owner)
            {
                auto copy = std::make_shared<std::vector<uint8_t>>(pixels, pixels + image.storageSize());
                // Repointed to the copy, so the encoder never reads the caller's memory after this
                // call returns. Moving the shared pointer into `owner` leaves the vector's data
                // where it is.
                pixels = copy->data();
                owner = std::move(copy);
            }
            m_pending.push_back(Pending{std::move(payload), m_pool->submit(pixels, std::move(owner))});
            // Twice the threads in flight keeps every thread busy while the oldest frame is still being encoded.
            writeCompressed(stream, 2 * static_cast<size_t>(m_pool->maxThreads()));
        }
        else
        {
            // Earlier compressed frames have to go out first, or this frame would overtake them in
            // the file.
            writeCompressed(stream, 0);
            const size_t size = image.storageSize();
            payload.u8(0);
            payload.u64(size);
            payload.u32(crc && crc->covers(pixels, size) ? crc->value.get() : pixelCrc(pixels, size));
            writeSection(stream, kFrameSection, payload, pixels, size);
        }
        // Counted last, so a frame that throws does not use up a number.
        ++m_frames;
    }

    bool VeltranoImage::closeAsync(std::ostream& stream, const std::vector<double>& timestamps)
    {
        try
        {
            // If a pending frame fails, no closing section is written. The wider catch is needed
            // because the future can rethrow whatever exception the encoder stored.
            writeCompressed(stream, 0);
        }
        catch (const std::exception&)
        {
            return false;
        }
        Bytes payload;
        // The count comes from the list passed in, not from m_frames, so the caller has to supply
        // one timestamp per frame. Three timestamps give a payload of 4 + 3 * 8 = 28 bytes.
        payload.u32(static_cast<uint32_t>(timestamps.size()));
        for (double t : timestamps)
            payload.f64(t);
        try
        {
            writeSection(stream, kClosingSection, payload);
        }
        catch (const std::runtime_error&)
        {
            return false;
        }
        return true;
    }
}
