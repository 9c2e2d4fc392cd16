#include "Stream/processing/SpacingAttachedImageStream.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"
#include "Stream/core/ImageStreamData.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Veltrano
{
    namespace
    {
        const char* const category = "ImageStreamSpacingAttacher";

        // Reverses the pixel order of one row; a pixel is `channels` bytes and keeps its byte order. The channel
        // count is a constant here, so each pixel is one fixed-size move.
        template <int channels>
        void reverseRow(const uint8_t* src, uint8_t* dst, int width)
        {
            const uint8_t* p = src + static_cast<size_t>(width) * channels;
            for (int x = 0; x < width; ++x)
            {
                p -= channels;
                for (int c = 0; c < channels; ++c)
                    dst[c] = p[c];
                dst += channels;
            }
        }

        void reverseRow(const uint8_t* src, uint8_t* dst, int width, int channels)
        {
            switch (channels)
            {
            case 1: return reverseRow<1>(src, dst, width);
            case 2: return reverseRow<2>(src, dst, width);
            case 3: return reverseRow<3>(src, dst, width);
            case 4: return reverseRow<4>(src, dst, width);
            default: break;
            }
            const uint8_t* p = src + static_cast<size_t>(width) * static_cast<size_t>(channels);
            for (int x = 0; x < width; ++x)
            {
                p -= channels;
                std::memcpy(dst, p, static_cast<size_t>(channels));
                dst += channels;
            }
        }

        // Mirrors an 8-bit image into `out`, writing every byte of it.
        void mirror(const uint8_t* in, uint8_t* out, int width, int height, int channels, bool flipX, bool flipY)
        {
            const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
            for (int r = 0; r < height; ++r)
            {
                const uint8_t* src = in + static_cast<size_t>(flipY ? height - 1 - r : r) * rowBytes;
                uint8_t* dst = out + static_cast<size_t>(r) * rowBytes;
                if (flipX)
                    reverseRow(src, dst, width, channels);
                else
                    std::memcpy(dst, src, rowBytes);
            }
        }

        // Spacings and sizes in millimetres, from a nanometre to a kilometre: a zero or negative spacing makes
        // the image vanish from the views, and NaN or an infinity spreads into everything measured on it.
        constexpr double kShortestLength = 1e-6;
        constexpr double kLongestLength = 1e6;

        // An 8-bit image of the descriptor whose bytes are not cleared: the mirror writes each of them.
        std::unique_ptr<MemImage> uninitialised8Bit(const ImageDescriptor& d)
        {
            if (d.pixelType == PixelType::Byte)
                return TypedImage<char>::createUninitialised(d);
            return TypedImage<unsigned char>::createUninitialised(d);
        }
    }

    SpacingAttachedImageStream::SpacingAttachedImageStream(ImageStream* input) : ImageStream(""), m_input(input)
    {
        if (!input)
            return;
        input->signalStreamData.connect(this, &SpacingAttachedImageStream::onStreamData);
        input->signalDeleted.connect(this, [this](const Data*) {
            std::lock_guard<std::mutex> lock(m_inputMutex);
            m_input = nullptr;
        });
    }

    SpacingAttachedImageStream::~SpacingAttachedImageStream()
    {
        disconnectAll();
        {
            std::lock_guard<std::mutex> lock(m_inputMutex);
            m_input = nullptr;
        }
        closeAsync().wait_for(std::chrono::seconds(10));
    }

    SpacingAttachedImageStream::Settings SpacingAttachedImageStream::settings() const
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        return m_settings;
    }

    void SpacingAttachedImageStream::setSettings(const Settings& settings)
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        m_settings = settings;
    }

    ImageStream* SpacingAttachedImageStream::input() const
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        return m_input;
    }

    void SpacingAttachedImageStream::configure(const Properties* record)
    {
        if (!record)
            return;
        // A spacing or size outside the declared range is set to the nearest one it takes, anything else that is
        // no pair of numbers leaves the pair as it was; each with one warning.
        const Properties checked = withoutRefusedValues(*record, category);
        Settings s = settings();
        checked.param("isMetric", s.isMetric);
        checked.param("useDepth", s.useDepth);
        checked.param("spacing", s.spacing);
        checked.param("dimensions", s.dimensions);
        checked.param("flipX", s.flipX);
        checked.param("flipY", s.flipY);
        setSettings(s);
    }

    void SpacingAttachedImageStream::configuration(Properties* record) const
    {
        if (!record)
            return;
        const Settings s = settings();
        record->setParam("isMetric", s.isMetric, true);
        record->setParam("useDepth", s.useDepth, false);
        record->setParam("spacing", s.spacing, Eigen::Vector2d(1.0, 1.0));
        record->setParam("dimensions", s.dimensions, Eigen::Vector2d(50.0, 50.0));
        record->setParam("flipX", s.flipX, false);
        record->setParam("flipY", s.flipY, false);
        for (const char* length : {"spacing", "dimensions"})
            ValueCheck::declareRange(*record, length, kShortestLength, kLongestLength);
    }

    bool SpacingAttachedImageStream::openImpl()
    {
        return input() != nullptr;
    }

    bool SpacingAttachedImageStream::closeImpl()
    {
        return true;
    }

    bool SpacingAttachedImageStream::startImpl()
    {
        ImageStream* in = input();
        return in && in->startAsync().get();
    }

    bool SpacingAttachedImageStream::stopImpl()
    {
        // A stream whose input is gone has nothing to stop; a stream that never had one never ran.
        ImageStream* in = input();
        return in ? in->stopAsync().get() : true;
    }

    Stream::NextCall SpacingAttachedImageStream::doWork()
    {
        return std::nullopt;
    }

    void SpacingAttachedImageStream::onStreamData(std::shared_ptr<const StreamData> frame)
    {
        if (currentState() != Running)
            return;
        const auto* data = dynamic_cast<const ImageStreamData*>(frame.get());
        const ImageStreamData::Images images = data ? data->images() : ImageStreamData::Images();
        const SharedImage* first = images.empty() ? nullptr : images.front().get();
        const MemImage* mem = first ? first->mem() : nullptr;
        if (!mem || mem->descriptor().slices > 1 || mem->descriptor().height < 2)
        {
            VELTRANO_LOG(3, category, "Input stream-data has no 2D image");
            return;
        }
        const Settings s = settings();

        auto out = std::make_shared<ImageStreamData>(this);
        out->setTimestampArrival(data->timestampArrival());
        out->setTimestampDevice(data->timestampDevice());

        std::shared_ptr<SharedImage> image;
        if (s.flipX || s.flipY)
        {
            const ImageDescriptor d = mem->descriptor();
            if (d.pixelType != PixelType::Byte && d.pixelType != PixelType::UByte)
            {
                VELTRANO_LOG(4, category, "Flipping is only supported for 2D 8-bit images");
                return;
            }
            std::unique_ptr<MemImage> mirrored = uninitialised8Bit(d);
            if (!mirrored)
                return;
            mirror(static_cast<const uint8_t*>(mem->rawPointer()), static_cast<uint8_t*>(mirrored->rawPointer()),
                   d.width, d.height, d.channels, s.flipX, s.flipY);
            image = std::make_shared<SharedImage>(std::move(mirrored));
        }
        else
        {
            // A deep copy: setSpacing rewrites the representations' descriptors, which a shallow clone would
            // share with the input frame.
            image = first->clone();
        }
        if (!image)
            return;

        Eigen::Vector3d spacing(s.spacing.x(), s.spacing.y(), 1.0);
        if (s.useDepth)
        {
            const ImageDescriptor d = image->descriptor();
            spacing = Eigen::Vector3d(s.dimensions.x() / d.width, s.dimensions.y() / d.height, 1.0);
        }
        image->setSpacing(spacing, s.isMetric);
        out->setImages({image});
        signalStreamData.emitSignal(out);
    }
}
