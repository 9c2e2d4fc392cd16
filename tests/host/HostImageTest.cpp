// Images in main memory and the shared image: descriptors of every pixel type, deep and shallow copies (the
// shallow one must not allocate pixels), the memory representation's dirty tracking, and a further
// representation kind plugged in through the registry, as the OpenGL module does.
#include "Host/image/SharedImage.h"
#include "Host/core/LogCapture.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/image/MemImage.h"
#include "Host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace Veltrano;

// ---- a replaced allocator that counts large allocations while a test asks it to ----
namespace
{
    // This stays false except while an AllocationCounter is alive, so allocations made by the test
    // framework or by image set-up are not counted. The replaced operator new can be called from
    // any thread, which is why both the flag and the count are atomic.
    std::atomic<bool> g_counting{false};
    std::atomic<size_t> g_largeAllocations{0};
    // The threshold of 65,536 bytes separates pixel buffers from small objects such as control
    // blocks and descriptors. The 512 x 512 x 4 image used below takes 1,048,576 bytes, sixteen
    // times the threshold.
    constexpr size_t largeAllocation = 64 * 1024;

    // All the replaced forms of operator new end up here, so one count covers single objects,
    // arrays and the nothrow forms. The count goes up before malloc is tried, so a failed large
    // request is counted too.
    void* countedAlloc(size_t size)
    {
        if (g_counting.load(std::memory_order_relaxed) && size >= largeAllocation)
            g_largeAllocations.fetch_add(1);
        // malloc(0) may return null, which would look like a failure here, while operator new must
        // give a non-null pointer even for size zero. Asking for one byte avoids that.
        if (void* p = std::malloc(size ? size : 1))
            return p;
        throw std::bad_alloc();
    }
}

// Replacing these operators affects the whole program. Memory obtained by calling malloc directly,
// or through the forms that take std::align_val_t, does not pass through here and is not counted.
void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
// Every delete form must use free, because every replaced new form gets its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
// The function is noexcept, so a bad_alloc leaving it would end the program. Catching it and
// returning null keeps the nothrow contract while sharing the counting path.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return countedAlloc(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// The language calls this form when a constructor throws inside new (std::nothrow).
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace
{
    // Counts the large allocations made during its lifetime. Do not nest two of these: the inner
    // one would reset the shared count and switch counting off for the outer one when it ends.
    struct AllocationCounter
    {
        AllocationCounter()
        {
            // The count is cleared before counting starts, so an allocation on another thread
            // cannot be counted and then wiped.
            g_largeAllocations = 0;
            g_counting = true;
        }
        ~AllocationCounter() { g_counting = false; }
        size_t count() const { return g_largeAllocations.load(); }
    };

    // Builds an unsigned byte image whose element i holds i * 7 modulo 256: element 0 is 0,
    // element 1 is 7 and element 37 is 3 (259 - 256). Tests rely on element 0 being 0 when they
    // later overwrite it.
    std::shared_ptr<SharedImage> filledImage(int width, int height, int channels)
    {
        auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, width, height, 1, channels));
        auto* typed = dynamic_cast<TypedImage<unsigned char>*>(image->mem());
        for (size_t i = 0; i < image->descriptor().numElements(); ++i)
            typed->pointer()[i] = static_cast<unsigned char>(i * 7);
        return image;
    }
}

TEST(ImageDescriptor, EveryPixelType)
{
    // Every pixel code with its element size; the last row is a code that is no pixel type.
    struct Row
    {
        const char* name;
        uint32_t code;
        int typeSize;
    };
    // The codes are written as plain numbers and cast to PixelType, so the test also pins the
    // numeric values and can include one that has no enumerator.
    const Row rows[] = {
        {"byte", 0x1400, 1},   {"unsigned byte", 0x1401, 1}, {"short", 0x1402, 2}, {"unsigned short", 0x1403, 2},
        {"int", 0x1404, 4},    {"unsigned int", 0x1405, 4},  {"float", 0x1406, 4}, {"double", 0x140A, 8},
        {"half", 0x140B, 2},   {"unknown", 0x1407, 0},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto type = static_cast<PixelType>(row.code);
        // A single slice makes the descriptor two-dimensional whatever its channel count; the 64
        // slices of the volume make it three-dimensional.
        const ImageDescriptor image(type, 640, 480, 1, 3);
        const ImageDescriptor volume(type, 64, 64, 64, 1);
        EXPECT_EQ(image.typeSize(), row.typeSize);
        EXPECT_EQ(image.dimension(), 2);
        EXPECT_EQ(volume.dimension(), 3);
        // All extents are positive here, so validity depends on the pixel type alone: the unknown
        // code has element size 0 and must be invalid.
        EXPECT_EQ(image.isValid(), row.typeSize != 0);
        // For float this is 640 * 480 * 3 * 4 = 3,686,400 bytes, and for the unknown code it is 0.
        // Starting with size_t keeps the whole product in that type.
        EXPECT_EQ(image.byteSize(), size_t(640) * 480 * 3 * static_cast<size_t>(row.typeSize));

        ImageDescriptor same = image;
        EXPECT_TRUE(same == image);
        EXPECT_FALSE(same != image);
        // Every field takes part in equality.
        const std::function<void(ImageDescriptor&)> changes[] = {
            [](ImageDescriptor& d) { d.pixelType = d.pixelType == PixelType::Byte ? PixelType::UByte : PixelType::Byte; },
            [](ImageDescriptor& d) { d.width += 1; },
            [](ImageDescriptor& d) { d.height += 1; },
            [](ImageDescriptor& d) { d.slices += 1; },
            [](ImageDescriptor& d) { d.channels += 1; },
            [](ImageDescriptor& d) { d.spacing.z() = 0.5; },
            [](ImageDescriptor& d) { d.isMetric = true; },
            [](ImageDescriptor& d) { d.shift = 1.0; },
            [](ImageDescriptor& d) { d.scale = 2.0; },
        };
        for (const auto& change : changes)
        {
            // Each change starts from a fresh copy, so a single differing field must be enough to
            // break equality. The pixel type change switches to UByte when the row is already
            // Byte, so it makes a difference in every row.
            ImageDescriptor other = image;
            change(other);
            EXPECT_TRUE(other != image);
            EXPECT_FALSE(other == image);
        }
    }
    // Zero or negative sizes are not valid; the default descriptor is not valid.
    EXPECT_FALSE(ImageDescriptor().isValid());
    EXPECT_FALSE(ImageDescriptor(PixelType::UByte, 0, 10).isValid());
    EXPECT_FALSE(ImageDescriptor(PixelType::UByte, 10, 10, 1, 0).isValid());
    EXPECT_FALSE(ImageDescriptor(PixelType::UByte, 10, -1).isValid());
    EXPECT_EQ(ImageDescriptor(PixelType::UByte, 10, 10, 2).extent(), Eigen::Vector3d(10, 10, 2));
}

TEST(MemImage, CreateGivesTheTypedImageOfEachPixelType)
{
    // The second argument only supplies the element type through decltype; its value is not used.
    // A failed ASSERT leaves just this lambda, so the remaining pixel types are still checked.
    auto check = [](PixelType type, auto element) {
        using T = decltype(element);
        auto image = MemImage::create(ImageDescriptor(type, 3, 2, 2, 4));
        ASSERT_NE(image, nullptr);
        auto* typed = dynamic_cast<TypedImage<T>*>(image.get());
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(image->descriptor().pixelType, type);
        // These two sizes describe the storage really held. HalfFloat is checked with float, so it
        // must report 4 bytes per element and 48 * 4 = 192 bytes in total.
        EXPECT_EQ(image->elementSize(), static_cast<int>(sizeof(T)));
        EXPECT_EQ(image->storageSize(), 3u * 2 * 2 * 4 * sizeof(T));
        // 3 * 2 * 2 * 4 gives the 48 elements, and a newly created image must have all of them set
        // to zero.
        for (size_t i = 0; i < 48; ++i)
            EXPECT_EQ(typed->pointer()[i], T(0));
    };
    check(PixelType::Byte, char());
    check(PixelType::UByte, (unsigned char)0);
    check(PixelType::Short, short());
    check(PixelType::UShort, (unsigned short)0);
    check(PixelType::Int, int());
    check(PixelType::UInt, 0u);
    check(PixelType::Float, float());
    check(PixelType::Double, double());
    check(PixelType::HalfFloat, float());  // half floats are held as float
    // An unknown pixel type yields a null pointer, not an exception, so callers have to test the
    // result.
    EXPECT_EQ(MemImage::create(ImageDescriptor(static_cast<PixelType>(0x1234), 2, 2)), nullptr);
}

TEST(MemImage, StorageOrderIsChannelsColumnsRowsSlices)
{
    TypedImage<int> image(3, 2, 2, 2);
    ASSERT_EQ(image.descriptor().pixelType, PixelType::Int);
    // Element (x, y, z, c) sits at ((z * height + y) * width + x) * channels + c.
    auto at = [&](int x, int y, int z, int c) -> int& { return image.pointer()[((z * 2 + y) * 3 + x) * 2 + c]; };
    // With width 3, height 2 and 2 channels the index is ((1 * 2 + 1) * 3 + 2) * 2 + 1 = 23.
    at(2, 1, 1, 1) = 42;
    EXPECT_EQ(image.pointer()[23], 42);
    EXPECT_EQ(static_cast<const int*>(image.rawPointer())[23], 42);
}

TEST(MemImage, CloneIsADeepCopy)
{
    // Values from 1000 up do not fit in one byte, so the comparison depends on both bytes of each
    // element.
    TypedImage<unsigned short> image(ImageDescriptor(PixelType::UShort, 4, 4, 1, 1));
    for (int i = 0; i < 16; ++i)
        image.pointer()[i] = static_cast<unsigned short>(1000 + i);
    auto copy = image.clone();
    auto* typed = dynamic_cast<TypedImage<unsigned short>*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_NE(typed->pointer(), image.pointer());
    // 16 elements of 2 bytes make the 32 bytes compared.
    EXPECT_EQ(std::memcmp(typed->pointer(), image.pointer(), 32), 0);
    EXPECT_EQ(copy->descriptor(), image.descriptor());
    image.pointer()[0] = 1;
    EXPECT_EQ(typed->pointer()[0], 1000);
}

TEST(SharedImage, EveryConstructor)
{
    const ImageDescriptor d(PixelType::Float, 8, 4, 1, 2);

    const SharedImage empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.descriptor(), ImageDescriptor());
    EXPECT_EQ(empty.sharedMem(), nullptr);

    SharedImage fromDescriptor(d);
    ASSERT_TRUE(fromDescriptor.hasMem());
    EXPECT_EQ(fromDescriptor.descriptor(), d);
    EXPECT_NE(dynamic_cast<TypedImage<float>*>(fromDescriptor.mem()), nullptr);

    {
        // The capture has to exist before the constructor runs. An invalid descriptor leaves the
        // image empty and logs exactly one record at level 4 or above; the constructor does not
        // throw.
        LogCapture log;
        SharedImage invalid(ImageDescriptor(static_cast<PixelType>(7), 2, 2));
        EXPECT_TRUE(invalid.empty());
        EXPECT_EQ(log.recordsAtLeast(4).size(), 1u);
    }

    std::shared_ptr<MemImage> mem = MemImage::create(d);
    // The braces matter: with parentheses around mem this line would declare a function taking a
    // parameter named mem. The object is a TypedImage<float>, yet it is filed under MemImage, as
    // the isCurrent check shows.
    SharedImage fromShared(std::shared_ptr<Image>{mem});
    EXPECT_EQ(fromShared.sharedMem(), mem);
    EXPECT_TRUE(fromShared.isCurrent(typeid(MemImage)));

    auto owned = std::make_unique<TypedImage<float>>(d);
    // The address is taken before the move because owned is null afterwards. Finding the same
    // address in each later image proves that the pixels were handed on and not copied.
    float* pixels = owned->pointer();
    SharedImage fromUnique(std::move(owned));
    EXPECT_EQ(dynamic_cast<TypedImage<float>*>(fromUnique.mem())->pointer(), pixels);

    fromUnique.setModality(Data::MODALITY_ULTRASOUND);
    SharedImage moved(std::move(fromUnique));
    // A moved-from SharedImage is guaranteed to be empty, so looking at it here is well defined.
    EXPECT_TRUE(fromUnique.empty());
    EXPECT_EQ(dynamic_cast<TypedImage<float>*>(moved.mem())->pointer(), pixels);
    EXPECT_EQ(moved.modality(), Data::MODALITY_ULTRASOUND);

    // Move assignment keeps the target object and takes the content.
    SharedImage* address = &fromShared;
    fromShared = std::move(moved);
    EXPECT_EQ(address, &fromShared);
    EXPECT_EQ(dynamic_cast<TypedImage<float>*>(fromShared.mem())->pointer(), pixels);
    EXPECT_EQ(fromShared.modality(), Data::MODALITY_ULTRASOUND);

    // Empty options mean a deep copy: new pixels, but the same modality.
    SharedImage deep(fromShared, {});
    EXPECT_NE(dynamic_cast<TypedImage<float>*>(deep.mem())->pointer(), pixels);
    EXPECT_EQ(deep.modality(), Data::MODALITY_ULTRASOUND);
    SharedImage shallow(fromShared, SharedImage::CLONE_SHALLOW);
    EXPECT_EQ(dynamic_cast<TypedImage<float>*>(shallow.mem())->pointer(), pixels);

    // The clone takes its modality from the source and its pixels from the image passed in.
    auto withImage = fromShared.cloneWithImage(MemImage::create(d));
    EXPECT_EQ(withImage->modality(), Data::MODALITY_ULTRASOUND);
    EXPECT_NE(withImage->mem(), fromShared.mem());
}

TEST(SharedImage, ShallowCloneSharesPixelsAndAllocatesNone)
{
    // The image is built before any counter exists, so its own pixel buffer does not enter the
    // counts below.
    auto image = filledImage(512, 512, 4);  // 1 MiB of pixels
    const void* pixels = image->mem()->rawPointer();
    std::unique_ptr<SharedImage> shallow;
    {
        AllocationCounter counter;
        shallow = image->clone(SharedImage::CLONE_SHALLOW);
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_EQ(shallow->mem()->rawPointer(), pixels);
    EXPECT_EQ(shallow->descriptor(), image->descriptor());

    // No options: new pixels with equal content, so a later rewrite of the source leaves the copy alone.
    std::unique_ptr<SharedImage> deep;
    {
        AllocationCounter counter;
        deep = image->clone();
        // Exactly one large allocation means the pixels are copied straight into their final
        // buffer, without an intermediate one.
        EXPECT_EQ(counter.count(), 1u);
    }
    ASSERT_NE(deep->mem()->rawPointer(), pixels);
    EXPECT_EQ(std::memcmp(deep->mem()->rawPointer(), pixels, image->mem()->storageSize()), 0);
    // The source held 0 here. The deep copy must keep that 0, while the shallow copy reads the
    // same memory and sees 99.
    static_cast<unsigned char*>(image->mem()->rawPointer())[0] = 99;
    EXPECT_EQ(static_cast<const unsigned char*>(deep->mem()->rawPointer())[0], 0);
    EXPECT_EQ(static_cast<const unsigned char*>(shallow->mem()->rawPointer())[0], 99);
}

TEST(SharedImage, MemoryRepresentationOfAMainMemoryImage)
{
    SharedImage image(ImageDescriptor(PixelType::UByte, 4, 4));
    std::shared_ptr<MemImage> mem = image.sharedMem();
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(image.sharedMem(), mem) << "a current memory representation is handed out as it is";
    // Marking memory as newest must not make the only representation stale.
    image.setDirtyMem();
    EXPECT_TRUE(image.isCurrent(typeid(MemImage)));
    EXPECT_FALSE(image.hasGl());

    EXPECT_TRUE(image.makeExclusive(Image::MEMORY));
    EXPECT_EQ(image.numRepresentations(), 1u);
    EXPECT_EQ(image.sharedMem(), mem);
    // No kind is registered for OpenCL: nothing can be made there, and nothing is dropped.
    EXPECT_FALSE(image.makeExclusive(Image::OPENCL));
    EXPECT_EQ(image.sharedMem(), mem);
}

namespace
{
    // A stand-in for a device-side representation: a copy of the elements at location CUSTOM, counting
    // uploads and downloads.
    class DeviceImage : public Image
    {
    public:
        // The elements are cloned so that later writes to main memory do not reach this object.
        // Without that, a stale device copy could not be told from a current one.
        explicit DeviceImage(const MemImage& source) : Image(source.descriptor()), copy(source.clone()) {}
        Location location() const override { return CUSTOM; }
        std::unique_ptr<MemImage> copy;

        // The counters are static because the image creates these objects itself through the plain
        // functions below; the fixture resets them before each test.
        static inline std::atomic<int> uploads{0};
        static inline std::atomic<int> downloads{0};
    };

    std::shared_ptr<Image> upload(const std::shared_ptr<const MemImage>& mem)
    {
        ++DeviceImage::uploads;
        return std::make_shared<DeviceImage>(*mem);
    }

    std::shared_ptr<MemImage> download(const Image& image)
    {
        // The static_cast is unchecked and holds only because this function is registered for
        // DeviceImage. Cloning again keeps the memory and device sides from sharing pixels.
        ++DeviceImage::downloads;
        return std::shared_ptr<MemImage>(static_cast<const DeviceImage&>(image).copy->clone());
    }

    class SharedImageKinds : public ::testing::Test
    {
    protected:
        // The registry belongs to the class and not to an image, so the kind is registered once
        // for the whole suite.
        static void SetUpTestSuite()
        {
            ASSERT_TRUE(SharedImage::registerRepresentationKind(
                {typeid(DeviceImage), Image::CUSTOM, &upload, &download}));
        }
        void SetUp() override
        {
            DeviceImage::uploads = 0;
            DeviceImage::downloads = 0;
        }
    };
}

TEST_F(SharedImageKinds, RegisteredKindSyncsBothWaysAndTracksTheNewest)
{
    // The memory kind is built in and cannot be registered again.
    EXPECT_FALSE(SharedImage::registerRepresentationKind({typeid(MemImage), Image::MEMORY, &upload, &download}));
    auto image = filledImage(4, 4, 1);

    std::shared_ptr<Image> device = image->sync(typeid(DeviceImage));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(DeviceImage::uploads, 1);
    EXPECT_TRUE(image->hasLocation(Image::CUSTOM));
    EXPECT_EQ(image->sync(typeid(DeviceImage)), device) << "a current representation is not converted again";
    EXPECT_EQ(DeviceImage::uploads, 1);

    // Writing into memory makes the device copy stale; the next sync uploads again.
    static_cast<unsigned char*>(image->mem()->rawPointer())[0] = 200;
    // The image cannot notice a write through a raw pointer. This call declares memory the newest
    // version and so makes the device copy stale.
    image->setDirtyMem();
    EXPECT_FALSE(image->isCurrent(typeid(DeviceImage)));
    image->sync(typeid(DeviceImage));
    EXPECT_EQ(DeviceImage::uploads, 2);

    // Device-only: sharedMem downloads the newest content.
    EXPECT_TRUE(image->makeExclusive(Image::CUSTOM));
    EXPECT_FALSE(image->hasMem());
    std::shared_ptr<MemImage> mem = image->sharedMem();
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(DeviceImage::downloads, 1);
    // Memory had been dropped, so the 200 can only have come back from the device, which shows
    // that the second upload carried the new byte.
    EXPECT_EQ(static_cast<const unsigned char*>(mem->rawPointer())[0], 200);

    // The device side written last: memory is stale until the next read downloads.
    image->setDirty(typeid(DeviceImage));
    EXPECT_FALSE(image->isCurrent(typeid(MemImage)));
    // A memory representation still exists but is stale, so it is downloaded again, not handed out
    // as it is.
    image->sharedMem();
    EXPECT_EQ(DeviceImage::downloads, 2);

    // A deep clone of a device-only image goes through memory.
    image->makeExclusive(Image::CUSTOM);
    auto deep = image->clone();
    EXPECT_TRUE(deep->hasMem());
    EXPECT_FALSE(deep->hasLocation(Image::CUSTOM));
    EXPECT_EQ(static_cast<const unsigned char*>(deep->mem()->rawPointer())[0], 200);

    // A representation added directly is filed under its registered kind.
    SharedImage direct(std::make_shared<DeviceImage>(*deep->mem()));
    EXPECT_TRUE(direct.hasRepresentation(typeid(DeviceImage)));
    // With false as the last argument the added image joins as current without making the device
    // representation stale.
    direct.addOrReplaceRepresentation(MemImage::create(deep->descriptor()), false);
    EXPECT_TRUE(direct.isCurrent(typeid(DeviceImage)));
    EXPECT_TRUE(direct.isCurrent(typeid(MemImage)));
}

TEST(SharedImage, DeepCloneWithoutAnyMemoryFormIsEmptyAndLogged)
{
    // A representation of a kind nobody registered cannot be read into memory.
    class Opaque : public Image
    {
    public:
        Opaque() : Image(ImageDescriptor(PixelType::UByte, 2, 2)) {}
        Location location() const override { return OPENCL; }
    };
    SharedImage image(std::make_shared<Opaque>());
    // This call comes before the capture starts, so the single record expected below belongs to
    // clone alone.
    EXPECT_EQ(image.sharedMem(), nullptr);
    LogCapture log;
    // A failed clone still returns an object; it is empty, not null.
    auto copy = image.clone();
    EXPECT_TRUE(copy->empty());
    EXPECT_EQ(log.recordsAtLeast(4).size(), 1u);
    EXPECT_TRUE(image.makeExclusive(Image::OPENCL)) << "a present, current representation can be kept";
}
