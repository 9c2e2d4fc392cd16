// The frame image pool: which images it hands out again (only released ones, of the same shape, at most its
// capacity), and that images outlive it. The pixels a holder sees never change while it holds the image.
#include "Stream/video/FrameImagePool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        const ImageDescriptor kRgb(PixelType::UByte, 64, 48, 1, 3);

        const void* memoryOf(const std::shared_ptr<TypedImage<unsigned char>>& image)
        {
            return image ? image->rawPointer() : nullptr;
        }
    } // namespace

    TEST(FrameImagePool, HandsOutOnlyReleasedImagesAndKeepsAtMostItsCapacity)
    {
        FrameImagePool pool(2);
        std::vector<std::shared_ptr<TypedImage<unsigned char>>> held;
        std::set<const void*> memory;
        for (int i = 0; i < 3; ++i)
        {
            held.push_back(pool.take(kRgb));
            ASSERT_TRUE(held.back());
            EXPECT_EQ(held.back()->descriptor().width, 64);
            EXPECT_EQ(held.back()->descriptor().height, 48);
            EXPECT_EQ(held.back()->descriptor().channels, 3);
            EXPECT_EQ(held.back()->storageSize(), 64u * 48u * 3u);
            std::memset(held.back()->rawPointer(), i + 1, held.back()->storageSize());
            memory.insert(memoryOf(held.back()));
        }
        EXPECT_EQ(memory.size(), 3u) << "an image still held is never handed out again";
        EXPECT_EQ(pool.idle(), 0u);

        // The second image comes back and is the next one handed out; the others are still held and untouched.
        const void* second = memoryOf(held[1]);
        held[1].reset();
        EXPECT_EQ(pool.idle(), 1u);
        held[1] = pool.take(kRgb);
        EXPECT_EQ(memoryOf(held[1]), second);
        EXPECT_EQ(held[0]->pointer()[0], 1);
        EXPECT_EQ(held[2]->pointer()[held[2]->storageSize() - 1], 3);

        held.clear();
        EXPECT_EQ(pool.idle(), 2u) << "the third release is freed";
        const auto again = pool.take(kRgb);
        EXPECT_EQ(memory.count(memoryOf(again)), 1u);
        EXPECT_EQ(pool.idle(), 1u);
    }

    TEST(FrameImagePool, AnotherShapeFreesTheIdleImagesAndAnEmptyShapeGivesNone)
    {
        FrameImagePool pool;
        pool.take(kRgb).reset();
        ASSERT_EQ(pool.idle(), 1u);
        for (const ImageDescriptor& other : {ImageDescriptor(PixelType::UByte, 64, 48, 1, 4),
                                             ImageDescriptor(PixelType::UByte, 48, 64, 1, 3),
                                             ImageDescriptor(PixelType::UByte, 64, 48, 2, 3)})
        {
            const auto image = pool.take(other);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->descriptor().width, other.width);
            EXPECT_EQ(image->descriptor().height, other.height);
            EXPECT_EQ(image->descriptor().slices, other.slices);
            EXPECT_EQ(image->descriptor().channels, other.channels);
            EXPECT_EQ(image->storageSize(), size_t(other.width) * other.height * other.slices * other.channels);
            EXPECT_EQ(pool.idle(), 0u);
        }
        EXPECT_FALSE(pool.take(ImageDescriptor(PixelType::UByte, 0, 48, 1, 3)));
        EXPECT_FALSE(pool.take(ImageDescriptor(PixelType::UByte, 64, -1, 1, 3)));
        EXPECT_FALSE(pool.take(ImageDescriptor(PixelType::UByte, 64, 48, 1, 0)));

        pool.take(kRgb).reset();
        pool.clear();
        EXPECT_EQ(pool.idle(), 0u);
    }

    // Frames go to consumers on other threads and may be released there, also after their stream (and its pool)
    // is gone.
    TEST(FrameImagePool, ImagesComeBackFromOtherThreadsAndOutliveThePool)
    {
        auto pool = std::make_unique<FrameImagePool>();
        auto image = pool->take(kRgb);
        ASSERT_TRUE(image);
        std::memset(image->rawPointer(), 7, image->storageSize());
        const void* memory = memoryOf(image);
        std::thread([held = std::move(image)]() mutable {
            // The consumer reads the pixels, then lets go.
            EXPECT_EQ(held->pointer()[100], 7);
            held.reset();
        }).join();
        auto back = pool->take(kRgb);
        EXPECT_EQ(memoryOf(back), memory);
        std::memset(back->rawPointer(), 9, back->storageSize());

        pool.reset();
        auto released = std::async(std::launch::async, [held = std::move(back)]() mutable {
            EXPECT_EQ(held->pointer()[0], 9);
            held.reset();
        });
        ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
} // namespace Veltrano
