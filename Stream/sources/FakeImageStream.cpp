// FakeImageStream: shape handling, the synthesis of a frame, the fake ECG and the configuration keys.
#include "Stream/sources/FakeImageStream.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/core/Random.h"
#include "Host/data/VitalsDataComponent.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/gl/GlImage.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/SharedImageRingBuffer.h"
#include "Stream/imagemath/CpuTeam.h"
#include "Stream/imagemath/Expressions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <new>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <initializer_list>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        const char* const kCategory = "Stream.FakeImageStream";
        constexpr double kPi = 3.141592653589793;

        template <typename T>
        void warnInvalid(const char* key, const T& value, const T& used)
        {
            VELTRANO_LOG(3, kCategory, "Invalid value " << value << " for " << key << ", using " << used << ".");
        }

        // The values a key of the shape or the image count takes: declared on the record, applied to every record
        // read (a value beyond an end becomes that end), and their lower ends kept by the setters too.
        struct Range
        {
            double low;
            double high;
        };
        // What a user may type, as the panel's boxes offer it: extents up to 9999, up to four channels, up to 99
        // images (0 draws none). Code that sets the shape or the count directly may go further, as far as memory
        // allows, but never below the lower ends: sizes below 1 would reach the allocation as empty or negative
        // extents.
        constexpr Range kExtent{1, 9999};
        constexpr Range kChannels{1, 4};
        constexpr Range kImages{0, 99};
        // Intensity shift and scale: any finite number a sample type can use.
        constexpr Range kIntensity{-1e9, 1e9};
        // Spacings in millimetres, from a nanometre to a kilometre: a zero, negative or unbounded spacing makes
        // the image vanish from the views or spreads into everything measured on it. Kept by the setters too.
        constexpr Range kSpacing{1e-6, 1e6};
        // The pixel types a descriptor takes, by their stored values.
        std::vector<std::pair<int64_t, std::string>> pixelTypeChoices()
        {
            std::vector<std::pair<int64_t, std::string>> out;
            for (const auto& [type, label] : std::initializer_list<std::pair<PixelType, const char*>>{
                     {PixelType::Byte, "Byte"},
                     {PixelType::UByte, "UByte"},
                     {PixelType::Short, "Short"},
                     {PixelType::UShort, "UShort"},
                     {PixelType::Int, "Int"},
                     {PixelType::UInt, "UInt"},
                     {PixelType::Float, "Float"},
                     {PixelType::Double, "Double"},
                     {PixelType::HalfFloat, "HalfFloat"}})
                out.emplace_back(static_cast<int64_t>(type), label);
            return out;
        }

        // The shape's keys in records of older versions, beside no "descriptor" record.
        const char* const kLooseKeys[] = {"width", "height", "slices", "channels", "spacing"};

        void declare(Properties& record, const char* key, const Range& range)
        {
            ValueCheck::declareRange(record, key, range.low, range.high);
        }

        void declareShape(Properties& record)
        {
            for (const char* extent : {"width", "height", "slices"})
                declare(record, extent, kExtent);
            declare(record, "channels", kChannels);
            declare(record, "spacing", kSpacing);
        }

        // The values of the keys of `record` that `schema` declares, each outside its range or choices set to the
        // nearest it takes, with one line; a value of another kind is left for the reader, which names it.
        Properties withinDeclaration(const Properties& schema, const Properties& record)
        {
            Properties taken(record);
            for (const std::string& key : record.params())
            {
                const Properties::Value* value = record.value(key);
                if (!value || !schema.hasParam(key))
                    continue;
                if (const std::optional<Properties::Value> nearest = ValueCheck::nearestTaken(schema, key, *value))
                {
                    std::string given;
                    std::string used;
                    Properties::fromValue(*value, given);
                    Properties::fromValue(*nearest, used);
                    VELTRANO_LOG(3, kCategory, ValueCheck::setBackLine(schema, key, given, used));
                    taken.setValue(key, *nearest);
                }
            }
            return taken;
        }

        // Below the lower end of its range, a size set by code is raised to it.
        void mendSize(const char* key, int& value, const Range& range)
        {
            const int lowest = static_cast<int>(range.low);
            if (value < lowest)
            {
                warnInvalid(key, value, lowest);
                value = lowest;
            }
        }

        // The shape a frame can be drawn in: extents and channels at least their lower ends, spacings within
        // their range (the nearest spacing within it), a known pixel type (else the previous one). Each mend is
        // logged once. A record's values are already within what it declares (withinDeclaration()).
        ImageDescriptor mendDescriptor(ImageDescriptor d, PixelType previousType)
        {
            mendSize("width", d.width, kExtent);
            mendSize("height", d.height, kExtent);
            mendSize("slices", d.slices, kExtent);
            mendSize("channels", d.channels, kChannels);
            using SpacingRange = ParameterRange::Traits<Eigen::Vector3d>;
            const Eigen::Vector3d given = d.spacing;
            if (SpacingRange::keep(d.spacing, kSpacing.low, kSpacing.high))
                warnInvalid("spacing", SpacingRange::text(given), SpacingRange::text(d.spacing));
            if (!ImageDescriptor::isKnownType(d.pixelType))
            {
                warnInvalid("pixelType", static_cast<uint32_t>(d.pixelType), static_cast<uint32_t>(previousType));
                d.pixelType = previousType;
            }
            return d;
        }

        void printValue(std::ostream& out, int value)
        {
            out << value;
        }
        void printValue(std::ostream& out, const Eigen::Vector3d& value)
        {
            out << value.x() << " " << value.y() << " " << value.z();
        }

        // Reads an older loose key into `field` (left as reset when the key is absent). A value that does not
        // read as the field's type would otherwise vanish without a word: it is named, and the key keeps
        // `current`, the stream's value before the record.
        template <typename T>
        void readLooseKey(const Properties& record, const char* key, T& field, const T& current)
        {
            const Properties::Value* value = record.value(key);
            if (!value || record.param(key, field))
                return;
            std::string text;
            Properties::fromValue(*value, text);
            std::ostringstream kept;
            printValue(kept, current);
            VELTRANO_LOG(3, kCategory,
                         "Unreadable value \"" << text << "\" for " << key << ", keeping " << kept.str() << ".");
            field = current;
        }

        // The loose shape keys of older records, beside what configuration() writes.
        void addLooseKeys(Properties& schema, const ImageDescriptor& current)
        {
            schema.setParam("width", current.width);
            schema.setParam("height", current.height);
            schema.setParam("slices", current.slices);
            schema.setParam("channels", current.channels);
            schema.setParam("spacing", current.spacing);
            declareShape(schema);
        }

        // Image kind by slices.
        Data::Kind kindFor(const ImageDescriptor& d)
        {
            return d.slices < 2 ? Data::KIND_IMAGE : Data::KIND_VOLUME;
        }

        // A working image of the descriptor: an OpenGL texture where the pixel type and channel count have one,
        // else main memory. Throws std::bad_alloc (or what the allocation throws) when it cannot be had.
        std::shared_ptr<SharedImage> allocateWorkingImage(const ImageDescriptor& d)
        {
            if (GlImage::internalFormatFor(d) != 0)
            {
                auto texture = std::make_unique<GlImage>(d, 0, nullptr);
                if (!texture->isValid())
                {
                    std::ostringstream what;
                    what << "no texture of " << d.width << " x " << d.height << " x " << d.slices << " pixels, "
                         << d.channels << " channels";
                    throw std::runtime_error(what.str());
                }
                return std::make_shared<SharedImage>(std::move(texture));
            }
            std::unique_ptr<MemImage> memory = MemImage::create(d);
            if (!memory)
                throw std::runtime_error("no memory image of that pixel type");
            return std::make_shared<SharedImage>(std::move(memory));
        }

        // A pooled main-memory image of the descriptor that no one outside the pool holds, its elements left as
        // they were (a new one is not cleared: the caller overwrites every element, and hands nothing on when it
        // fails). Null when none can be had.
        std::shared_ptr<MemImage> pooledMemory(SharedImageRingBuffer& pool, const ImageDescriptor& descriptor)
        {
            const std::shared_ptr<SharedImage> entry =
                pool.getBuffer(descriptor, Image::MEMORY, SharedImageRingBuffer::NewMemory::Uninitialised).first;
            return entry ? entry->sharedMem() : nullptr;
        }

        // The frame's own copy of a working image whose texture holds the newest content, in the representation
        // asked for, without the generic clone's round trip through main memory: the texture is copied by
        // OpenGL, and the memory form is read from the texture straight into a pooled image (which no one else
        // holds; a new one is not cleared first, since the read writes every element and a failed read hands
        // nothing on). Runs on the thread whose context drew the texture, so that the copy and the read follow
        // the draws. Null when it cannot be done this way (no current texture, no context, a failed step): the
        // caller then clones generically.
        std::unique_ptr<SharedImage> copyFromTexture(const SharedImage& image,
                                                     FakeImageStream::EmittedImageRepresentation representation,
                                                     SharedImageRingBuffer& memoryPool)
        {
            if (!GL::ContextManager::get().hasCurrent() || !image.isCurrent(typeid(GlImage)))
                return nullptr;
            const auto texture = std::dynamic_pointer_cast<GlImage>(image.representation(typeid(GlImage)));
            if (!texture || !texture->isValid())
                return nullptr;
            std::shared_ptr<GlImage> copy;
            if (representation != FakeImageStream::MEM_IMAGE)
            {
                copy = texture->copy();
                if (!copy)
                    return nullptr;
            }
            std::shared_ptr<MemImage> memory;
            if (representation != FakeImageStream::GL_IMAGE)
            {
                memory = pooledMemory(memoryPool, texture->descriptor());
                if (!memory || !texture->download(*memory))
                    return nullptr;
            }
            std::unique_ptr<SharedImage> result =
                image.cloneWithImage(copy ? std::shared_ptr<Image>(copy) : std::shared_ptr<Image>(memory));
            if (copy && memory)
                result->addOrReplaceRepresentation(memory, false);
            return result;
        }

        // The frame's own copy of a working image's main-memory form, in a pooled image that no one else holds.
        // A new block costs its page faults on every frame, far more than the copy (half a second for 134 MB
        // here, against 11 ms into memory already touched); a reused one costs the copy, which large images share
        // out over the team. Null when there is no memory form or no pooled image: the caller clones generically.
        std::unique_ptr<SharedImage> copyToPooledMemory(const SharedImage& image, SharedImageRingBuffer& pool)
        {
            const std::shared_ptr<MemImage> source = image.sharedMem();
            if (!source)
                return nullptr;
            const std::shared_ptr<MemImage> memory = pooledMemory(pool, source->descriptor());
            if (!memory || memory->storageSize() != source->storageSize())
                return nullptr;
            ImageMath::CpuTeam::copy(memory->rawPointer(), source->rawPointer(), source->storageSize());
            return image.cloneWithImage(memory);
        }

        // A deep copy through main memory (downloaded first when the texture is newer), then kept in the
        // representation asked for; images without a texture form stay in memory whatever it asks.
        std::unique_ptr<SharedImage> genericCopy(const SharedImage& image,
                                                 FakeImageStream::EmittedImageRepresentation representation,
                                                 bool hasTexture)
        {
            std::unique_ptr<SharedImage> clone = image.clone();
            if (!clone)
                return clone;
            if (!hasTexture)
            {
                clone->makeExclusive(Image::MEMORY);
                return clone;
            }
            switch (representation)
            {
            case FakeImageStream::MEM_IMAGE: clone->makeExclusive(Image::MEMORY); break;
            case FakeImageStream::GL_IMAGE: clone->makeExclusive(Image::OPENGL); break;
            case FakeImageStream::MEM_AND_GL_IMAGE:
                clone->makeExclusive(Image::OPENGL);
                clone->syncMem();
                break;
            default: break;
            }
            return clone;
        }
    }

    struct FakeImageStream::Impl
    {
        // The stream's lock: guards the settings (and what is marked so in the class), held only to read or
        // replace them, never while a frame is drawn.
        std::mutex mutex;
        // Held for the whole of a frame: frames asked for on several threads are drawn one after the other, so
        // that two never draw into the same working images. No setter or getter takes it.
        std::mutex drawMutex;
        SharedImageRingBuffer ringBuffer;
        // The memory images of emitted frames, reused once every frame holding one is gone: two frames' worth
        // of large images. Guarded by drawMutex.
        SharedImageRingBuffer memoryFrames;
        // The spacing setSpacing gave the current working images; applied by each frame, forgotten by a
        // rebuild. Guarded by mutex.
        std::optional<Eigen::Vector3d> spacing;
        std::function<void(int)> imageHook;    // guarded by mutex
    };

    FakeImageStream::FakeImageStream(int width, int height, int slices, int channels)
        : ImageStream("Fake Image Stream")
        , m_fps("fps", 30.0, this)
        , m_representation("emittedImageRepresentation", GL_IMAGE, this)
        , m_impl(std::make_unique<Impl>())
    {
        setUpParameters();
        m_vitalsPhase = Random::globalGenerator().getUniformReal(0.0, 1.0);
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // Mended against unsigned 8-bit, and without announcing a kind: the base follows the frames.
        if (!applyShapeLocked(ImageDescriptor(PixelType::UByte, width, height, slices, channels), 1))
            m_descriptor = mendDescriptor(ImageDescriptor(PixelType::UByte, width, height, slices, channels),
                                          PixelType::UByte);
    }

    FakeImageStream::FakeImageStream(const MemImage& image)
        : ImageStream("")
        , m_fps("fps", 30.0, this)
        , m_representation("emittedImageRepresentation", GL_IMAGE, this)
        , m_descriptor(image.descriptor())
        , m_impl(std::make_unique<Impl>())
    {
        setUpParameters();
        m_vitalsPhase = Random::globalGenerator().getUniformReal(0.0, 1.0);
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_images.push_back(std::make_shared<SharedImage>(image.clone()));
        m_impl->ringBuffer.ensureAllocated(1, m_descriptor, Image::MEMORY);
    }

    FakeImageStream::~FakeImageStream()
    {
        closeAsync().wait();
    }

    void FakeImageStream::setUpParameters()
    {
        // 0 sends no frame (the stream stays Running), as the panel's rate box offers it.
        m_fps.setRange(0, 1000);
        // The rate is kept within its range by the parameter itself; a new one takes effect at once.
        m_fps.signalValueChanged.connect([this] { rescheduleWork(); });
        m_representation.setChoices<EmittedImageRepresentation>(
            {{MEM_IMAGE, "MemImage"}, {GL_IMAGE, "GlImage"}, {MEM_AND_GL_IMAGE, "MemImage + GlImage"}});
    }

    int FakeImageStream::size() const
    {
        return m_numImages.load();
    }

    bool FakeImageStream::rebuildLocked(const ImageDescriptor& descriptor, int count)
    {
        std::vector<std::shared_ptr<SharedImage>> images;
        try
        {
            images.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i)
                images.push_back(allocateWorkingImage(descriptor));
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, kCategory, "Could not allocate the simulated images: " << e.what());
            return false;
        }
        m_images = std::move(images);
        m_impl->spacing.reset();
        return true;
    }

    bool FakeImageStream::createImage()
    {
        return rebuildLocked(m_descriptor, m_numImages.load());
    }

    std::optional<Data::Kind> FakeImageStream::applyShapeLocked(ImageDescriptor descriptor, int count)
    {
        const PixelType previousType =
            ImageDescriptor::isKnownType(m_descriptor.pixelType) ? m_descriptor.pixelType : PixelType::UByte;
        descriptor = mendDescriptor(std::move(descriptor), previousType);
        mendSize("numImages", count, kImages);
        if (!rebuildLocked(descriptor, count))
            return std::nullopt;
        m_descriptor = descriptor;
        m_numImages = count;
        return kindFor(descriptor);
    }

    void FakeImageStream::setDescriptor(ImageDescriptor descriptor)
    {
        std::optional<Data::Kind> kind;
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            kind = applyShapeLocked(std::move(descriptor), m_numImages.load());
        }
        // Announced outside the lock: a slot may call a setter.
        if (kind)
            setKind(*kind);
    }

    ImageDescriptor FakeImageStream::descriptor() const
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        return m_descriptor;
    }

    void FakeImageStream::setImageSize(int width, int height, int slices, int channels)
    {
        std::optional<Data::Kind> kind;
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            ImageDescriptor d = m_descriptor;
            d.width = width;
            d.height = height;
            d.slices = slices;
            d.channels = channels;
            kind = applyShapeLocked(d, m_numImages.load());
        }
        if (kind)
            setKind(*kind);
    }

    int FakeImageStream::width() const
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        return m_descriptor.width;
    }

    int FakeImageStream::height() const
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        return m_descriptor.height;
    }

    void FakeImageStream::setNumImages(int count)
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        applyShapeLocked(m_descriptor, count);
    }

    int FakeImageStream::numImages() const
    {
        return m_numImages.load();
    }

    void FakeImageStream::setEmittedImageRepresentation(EmittedImageRepresentation representation)
    {
        m_representation.setValue(representation);
    }

    FakeImageStream::EmittedImageRepresentation FakeImageStream::emittedImageRepresentation() const
    {
        return m_representation.value();
    }

    void FakeImageStream::setEmitVitalsData(bool emit)
    {
        m_emitVitals = emit;
    }

    bool FakeImageStream::getEmitVitalsData() const
    {
        return m_emitVitals.load();
    }

    void FakeImageStream::setSpacing(const Eigen::Vector3d& spacing)
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->spacing = spacing;
    }

    void FakeImageStream::setImageHook(std::function<void(int image)> hook)
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->imageHook = std::move(hook);
    }

    std::unique_ptr<SharedImageSet> FakeImageStream::updateImage()
    {
        return drawFrame(false);
    }

    std::unique_ptr<SharedImageSet> FakeImageStream::drawFrame(bool whileRunning)
    {
        std::lock_guard<std::mutex> drawing(m_impl->drawMutex);
        ImageDescriptor d;
        std::vector<std::shared_ptr<SharedImage>> images;
        EmittedImageRepresentation representation;
        std::optional<Eigen::Vector3d> spacing;
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            d = m_descriptor;
            images = m_images;
            representation = m_representation.value();
            spacing = m_impl->spacing;
            hook = m_impl->imageHook;
        }
        // Room for the frame being drawn and the one before it, which a consumer may still hold, where the images
        // are large enough for a new block's page faults to count. Small ones come cheaply from the allocator,
        // and a pool of thousands of them would cost more to search (once per image) than they cost to allocate.
        constexpr size_t kPooledImageBytes = size_t(1) << 20;
        m_impl->memoryFrames.setMaxSize(d.byteSize() >= kPooledImageBytes ? std::max<size_t>(2, 2 * images.size())
                                                                          : 2);
        auto result = std::make_unique<SharedImageSet>();
        // The same seed on every call: the small discs stay where they are from frame to frame.
        Random::Generator generator(0);
        // The disc colours are given for four channels; further channels repeat the fourth.
        std::vector<unsigned long> indices;
        for (int c = 0; c < d.channels; ++c)
            indices.push_back(static_cast<unsigned long>(std::min(c, 3)));
        const std::array<double, 4> colour = {155.0, 80.0, 50.0, 100.0};
        const int w = d.width, h = d.height, s = d.slices;
        const double theta = static_cast<double>(m_counter.load());
        const bool hasTexture = GlImage::internalFormatFor(d) != 0;

        for (size_t k = 0; k < images.size(); ++k)
        {
            // A stop or close waits for the worker: it is honoured here, at most one image's work late.
            if (whileRunning && currentState() != Running)
                return nullptr;
            if (hook)
                hook(static_cast<int>(k));
            SharedImage& image = *images[k];
            if (spacing)
                image.setSpacing(*spacing);
            int n = std::min(w, h);
            if (s > 5)
                n = std::min(n, s);
            const double q = std::max(4.0, 0.1 * n);
            const ImageMath::Coordinates<SharedImage> coordinates(image, ImageMath::PixelCoordinates);
            {
                ImageMath::Array<SharedImage> target(image);
                target = ImageMath::makeCheckerPattern(coordinates, 0.30000000000000004, q, 0.5, 100.0, d.channels);
            }
            const double o = 0.2 * static_cast<double>(static_cast<int64_t>(k) * n);
            auto disc = [&](const std::array<double, 3>& centre, double r) {
                constexpr double weight = 0.7, outside = 0.0;
                ImageMath::Array<SharedImage> target(image);
                // Only the disc's box where the rest would come out as it is: a small disc then costs a few
                // hundred pixels instead of a pass over the whole image.
                if (const auto box = ImageMath::discOverlayBox(image, coordinates, centre, r * r, weight, outside))
                    target.restrictTo(*box);
                target = ImageMath::makeDiscOverlay(image, coordinates, centre, r * r, r * r, 100.0, colour, indices,
                                                    weight, outside);
            };
            const double dw = w, dh = h, ds = s;
            const double bigRadius = 0.5 * std::sqrt(dw * dw + dh * dh + ds * ds) *
                                     (0.66 + 0.34 * std::sin(2 * theta * kPi / 180));
            disc({std::fmod(o + w / 2, dw), std::fmod(o + h / 2, dh), std::fmod(o + s / 2, ds)}, bigRadius);
            const double smallRadius = 6 * (1 + 0.3 * std::cos(3 * theta * kPi / 180));
            for (int i = 1; i <= 4; ++i)
            {
                const double x = generator.getUniformReal(0, dw);
                const double y = generator.getUniformReal(0, dh);
                const double z = generator.getUniformReal(0, ds);
                disc({x, y, z}, smallRadius);
            }

            std::unique_ptr<SharedImage> clone =
                hasTexture ? copyFromTexture(image, representation, m_impl->memoryFrames) : nullptr;
            if (!clone && (!hasTexture || representation == MEM_IMAGE))
                clone = copyToPooledMemory(image, m_impl->memoryFrames);
            if (!clone)
                clone = genericCopy(image, representation, hasTexture);
            result->add(std::move(clone));
        }
        // The evaluations and copies are queued on the worker's context: submitted, so that a reader on another
        // context of the group sees them complete (nothing on a thread without a context).
        GL::flush();
        return result;
    }

    double FakeImageStream::ecgValue(int64_t microseconds) const
    {
        const double x = std::fmod(static_cast<double>(microseconds) / 1000000.0 + m_vitalsPhase, 1.0);
        auto g = [x](double m, double w) {
            const double u = (x - m) / w;
            return std::exp(-(u * u));
        };
        const double p = 0.15 * g(0.1, 0.025);
        const double q = 0.25 * g(0.2, 0.016);
        const double r = g(0.22, 0.012);
        const double s = -0.35 * g(0.24, 0.016);
        const double t = 0.25 * g(0.4, 0.05);
        return t + ((r + (p - q)) + s);
    }

    void FakeImageStream::addVitalsToImage(ImageStreamData& frame)
    {
        const int64_t arrival = static_cast<int64_t>(frame.timestampArrival()) * 1000;
        const double period = m_vitalsPeriod * 1000000.0;
        VitalsDataComponent::TimeSeries samples;
        auto add = [&](int64_t t) {
            samples.emplace_back(VitalsDataComponent::TimePoint(std::chrono::microseconds(t)), ecgValue(t));
            m_lastVitalsSample = t;
        };
        if (!m_lastVitalsSample)
            add(arrival);
        else
        {
            auto t = static_cast<int64_t>(static_cast<double>(*m_lastVitalsSample) + period);
            while (t < arrival)
            {
                add(t);
                t = static_cast<int64_t>(period + static_cast<double>(t));
            }
        }
        auto vitals = std::make_unique<VitalsDataComponent>();
        vitals->addTimeSeries(std::move(samples), VitalsDataComponent::ECG);
        frame.components().add(std::move(vitals));
    }

    bool FakeImageStream::startImpl()
    {
        m_pacer.reset();
        return true;
    }

    bool FakeImageStream::resumeImpl()
    {
        m_pacer.reset();
        return true;
    }

    Stream::NextCall FakeImageStream::doWork()
    {
        const double fps = m_fps.value();
        const auto entry = Sources::FramePacer::Entry::now();
        std::optional<std::chrono::microseconds> period;
        if (Sources::FramePacer::usableRate(fps))
            period = Sources::FramePacer::periodFromMicros(std::trunc(1000.0 / fps * 1000.0));
        if (!period)
            return m_pacer.schedule(entry, std::nullopt);
        period = std::max(*period, Sources::FramePacer::shortestPeriod);
        if (auto wait = m_pacer.early(entry, *period))
            return *wait;

        std::unique_ptr<SharedImageSet> images;
        try
        {
            images = drawFrame(true);
        }
        catch (const std::exception& e)
        {
            // An exception leaving doWork() would end the worker for good; this frame is dropped instead.
            VELTRANO_LOG(4, kCategory, "Could not draw a frame: " << e.what());
            return m_pacer.schedule(entry, period);
        }
        if (!images)
            return m_pacer.schedule(entry, period);    // left Running during the frame: the transition is next
        auto frame = std::make_shared<ImageStreamData>(this, std::move(*images));
        const auto out = Sources::FramePacer::Entry::now();
        frame->setTimestampArrival(m_pacer.stamp(out.system));
        frame->setTimestampDevice(frame->timestampArrival());
        if (m_emitVitals.load())
            addVitalsToImage(*frame);
        else
            m_lastVitalsSample.reset();
        m_counter = (m_counter.load() + 1) % 360;
        signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
        return m_pacer.schedule(entry, period, out.steady);
    }

    void FakeImageStream::configure(const Properties* record)
    {
        if (!record)
            return;
        Configurable::configure(record);
        std::optional<Data::Kind> kind;
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            ImageDescriptor d = m_descriptor;
            int count = m_numImages.load();
            // The keys read here by hand, as their declaration takes them.
            const Properties* sub = record->subProperties("descriptor");
            Properties declared;
            handKeysLocked(declared);
            if (!sub)
                addLooseKeys(declared, m_descriptor);
            const Properties within = withinDeclaration(declared, *record);
            if (sub)
            {
                const Properties withinSub = withinDeclaration(*declared.subProperties("descriptor"), *sub);
                d.configure(&withinSub);
                for (const char* key : kLooseKeys)
                    if (record->hasParam(key))
                        VELTRANO_LOG(3, kCategory, "\"" << key << "\" is ignored beside the \"descriptor\" record: "
                                                            "give descriptor/" << key << " instead.");
            }
            else
            {
                // Records of older versions describe the shape with loose keys. A record without any of them
                // (one that sets the rate only) leaves the shape alone.
                const bool hasLegacy = std::any_of(std::begin(kLooseKeys), std::end(kLooseKeys),
                                                   [&](const char* key) { return record->hasParam(key); });
                if (hasLegacy)
                {
                    const ImageDescriptor current = d;
                    d = ImageDescriptor(PixelType::UByte, 1, 1, 1, 1);
                    readLooseKey(within, "width", d.width, current.width);
                    readLooseKey(within, "height", d.height, current.height);
                    readLooseKey(within, "slices", d.slices, current.slices);
                    readLooseKey(within, "channels", d.channels, current.channels);
                    readLooseKey(within, "spacing", d.spacing, current.spacing);
                }
            }
            within.param("numImages", count);
            bool vitals = m_emitVitals.load();
            if (record->param("emitVitalsData", vitals))
                m_emitVitals = vitals;
            kind = applyShapeLocked(d, count);
        }
        if (kind)
            setKind(*kind);
    }

    void FakeImageStream::configuration(Properties* record) const
    {
        if (!record)
            return;
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        configurationLocked(*record);
    }

    void FakeImageStream::configurationLocked(Properties& record) const
    {
        // In the order records have always had: the rate, the shape, the count, the representation, the flag.
        m_fps.configuration(record);
        handKeysLocked(record);
        m_representation.configuration(record);
        record.setParam("emitVitalsData", m_emitVitals.load());
    }

    void FakeImageStream::handKeysLocked(Properties& record) const
    {
        Properties* descriptor = record.subProperties("descriptor", true);
        m_descriptor.configuration(descriptor);
        declareShape(*descriptor);
        ValueCheck::declareChoices(*descriptor, "pixelType", pixelTypeChoices());
        declare(*descriptor, "shift", kIntensity);
        declare(*descriptor, "scale", kIntensity);
        record.setParam("numImages", m_numImages.load());
        declare(record, "numImages", kImages);
    }

    void FakeImageStream::declaration(Properties* schema) const
    {
        if (!schema)
            return;
        ImageStream::declaration(schema);
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        addLooseKeys(*schema, m_descriptor);
    }

    void FakeImageStream::declarationFor(const Properties& record, Properties* schema) const
    {
        if (!schema)
            return;
        declaration(schema);
        if (record.subProperties("descriptor"))
            for (const char* key : kLooseKeys)
                schema->removeParam(key);
    }
}
