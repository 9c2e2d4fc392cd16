#include "Host/file/VeltranoImage.h"

#include "Host/config/PropertiesIO.h"
#include "Host/file/Ffv1Codec_p.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImageSet.h"

#include <zlib.h>


#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Veltrano
{
    namespace
    {
        constexpr uint8_t kMagic[8] = {0x89, 'V', 'L', 'B', '\r', '\n', 0x1a, '\n'};
        constexpr uint32_t kVersion = 1;
        constexpr uint32_t kHeaderSection = 16;
        constexpr uint32_t kFrameSection = 17;
        constexpr uint32_t kClosingSection = 18;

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
                u32(static_cast<uint32_t>(s.size()));
                raw(s.data(), s.size());
            }
            void raw(const void* p, size_t n)
            {
                const auto* b = static_cast<const uint8_t*>(p);
                m_data.insert(m_data.end(), b, b + n);
            }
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

        std::string osReason()
        {
            return errno != 0 ? std::string(std::strerror(errno)) : std::string("the stream refused the bytes");
        }

        // One section (kind, length, payload, CRC-32) and optional bytes that follow it uncovered; flushed.
        void writeSection(std::ostream& stream, uint32_t kind, const Bytes& payload, const void* extra = nullptr,
                          size_t extraSize = 0)
        {
            Bytes head;
            head.u32(kind);
            head.u64(payload.data().size());
            const uint32_t crc = static_cast<uint32_t>(
                crc32_z(crc32_z(0, nullptr, 0), payload.data().data(), payload.data().size()));
            Bytes tail;
            tail.u32(crc);
            errno = 0;
            stream.write(reinterpret_cast<const char*>(head.data().data()), static_cast<std::streamsize>(head.data().size()));
            stream.write(reinterpret_cast<const char*>(payload.data().data()),
                         static_cast<std::streamsize>(payload.data().size()));
            stream.write(reinterpret_cast<const char*>(tail.data().data()), static_cast<std::streamsize>(tail.data().size()));
            if (extraSize)
                stream.write(static_cast<const char*>(extra), static_cast<std::streamsize>(extraSize));
            stream.flush();
            if (!stream)
                throw std::runtime_error("Writing the live image file failed: " + osReason());
        }
    }

    // The writer's encoder is the shared FFV1 one.
    class VeltranoImage::Encoder : public Ffv1Encoder
    {
    public:
        using Ffv1Encoder::Ffv1Encoder;
    };

    VeltranoImage::VeltranoImage() = default;
    VeltranoImage::~VeltranoImage() = default;

    void VeltranoImage::setCompressionOptions(int mode, int, int, int)
    {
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
        payload.descriptor(first ? first->descriptor() : ImageDescriptor());
        writeSection(stream, kHeaderSection, payload);
        m_started = true;
    }

    void VeltranoImage::addFrameAsync(const MemImage& image, std::ostream& stream, double timestamp)
    {
        if (!m_started)
            throw std::runtime_error("The live image file has no header");
        const ImageDescriptor& d = image.descriptor();
        const auto* pixels = static_cast<const uint8_t*>(image.rawPointer());
        Bytes payload;
        payload.u32(static_cast<uint32_t>(m_frames));
        payload.f64(timestamp);
        payload.descriptor(d);
        if (m_mode == CompressionFfv1)
        {
            if (d.pixelType != PixelType::UByte || d.slices != 1)
                throw std::runtime_error("FFV1 compresses 8-bit 2D images only");
            if (!m_encoder || !m_encoder->fits(d.width, d.height, d.channels))
                m_encoder = std::make_unique<Encoder>(d.width, d.height, d.channels);
            const std::vector<uint8_t> packet = m_encoder->encode(pixels);
            payload.u8(1);
            payload.u64(packet.size());
            writeSection(stream, kFrameSection, payload, packet.data(), packet.size());
        }
        else
        {
            const size_t size = image.storageSize();
            payload.u8(0);
            payload.u64(size);
            writeSection(stream, kFrameSection, payload, pixels, size);
        }
        ++m_frames;
    }

    bool VeltranoImage::closeAsync(std::ostream& stream, const std::vector<double>& timestamps)
    {
        Bytes payload;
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
