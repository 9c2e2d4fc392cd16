// Test-only helpers for the image frame and image stream tests: small memory images with a recognisable fill,
// a data component that tags frames and sets, a MemImage whose copy fails, and an image stream whose doWork()
// runs a script on the stream's worker.
#pragma once

#include "Stream/core/ImageStream.h"

#include "Host/data/DataComponent.h"
#include "Host/image/SharedImage.h"
#include "Host/image/TypedImage.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Veltrano::Testing
{
    constexpr std::chrono::seconds imageWaitBound(10);

    // A w x h x slices 8-bit image of `channels` channels, every element `fill`.
    inline std::unique_ptr<MemImage> filledMem(int w, int h, uint8_t fill, int slices = 1, int channels = 1)
    {
        auto image = std::make_unique<TypedImage<unsigned char>>(w, h, slices, channels);
        std::memset(image->rawPointer(), fill, image->storageSize());
        return image;
    }

    inline std::shared_ptr<SharedImage> filledImage(int w, int h, uint8_t fill, int slices = 1, int channels = 1)
    {
        return std::make_shared<SharedImage>(filledMem(w, h, fill, slices, channels));
    }

    // The first element of the image's memory representation; null when it has none.
    inline const void* pixels(const SharedImage& image)
    {
        auto mem = image.sharedMem();
        return mem ? mem->rawPointer() : nullptr;
    }

    class Tag : public DataComponent<Tag>
    {
    public:
        Tag() = default;
        explicit Tag(int value) : value(value) {}
        Tag(const Tag& o) : DataComponent<Tag>(o), value(o.value) {}
        Tag& operator=(const Tag& o)
        {
            Configurable::operator=(o);
            value = o.value;
            return *this;
        }
        std::string id() const override { return "Tag"; }
        int value = 0;
    };

    // The value of the list's Tag; -1 without one.
    inline int tagOf(const DataComponentList& list)
    {
        const Tag* tag = list.get<Tag>();
        return tag ? tag->value : -1;
    }

    // A memory image whose deep copy cannot be had (clone() yields nothing).
    class UncopyableMem : public MemImage
    {
    public:
        UncopyableMem() : MemImage(ImageDescriptor(PixelType::UByte, 2, 2)) {}
        std::unique_ptr<MemImage> clone() const override { return nullptr; }
        void* rawPointer() override { return m_data; }
        const void* rawPointer() const override { return m_data; }
        int elementSize() const override { return 1; }

    private:
        unsigned char m_data[4] = {};
    };

    // An image stream whose transitions succeed at once. While running, its worker calls `work` (set before
    // the start) in doWork(); `work` returns false when it wants no further calls.
    class ScriptedImageStream : public ImageStream
    {
    public:
        explicit ScriptedImageStream(const std::string& name = "Test image stream") : ImageStream(name) {}
        ~ScriptedImageStream() override { closeAsync().wait_for(imageWaitBound); }

        std::function<bool()> work;

        // Emits a frame on signalStreamData from the calling thread.
        void emitFrame(std::shared_ptr<const StreamData> frame) { signalStreamData.emitSignal(std::move(frame)); }

        using ImageStream::workerThreadRequiresOpenGl;

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override
        {
            if (work && work())
                return NextCall(std::optional<TimePoint>());
            return std::nullopt;
        }
    };
} // namespace Veltrano::Testing
