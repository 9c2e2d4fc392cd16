// The shared-image pool: ensureAllocated as a table of pool before, call and pool after; reuse and eviction by
// getBuffer; the fall-back locations and their lines; limit 0 and invalid locations; OpenGL allocation on a
// thread without a context; clearIncompatible's swapping; and reuse only when the pool is the sole holder of an
// image and of its pixels (shallow clones included).
#include "Stream/core/SharedImageRingBuffer.h"

#include "Host/core/LogCapture.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlImage.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/core/ImageStreamTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <string>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // The two descriptors share the pixel type and differ only in size, which is enough for the
    // pool to treat them as not interchangeable.
    const ImageDescriptor compatible(PixelType::UByte, 4, 4);
    const ImageDescriptor incompatible(PixelType::UByte, 8, 8);

    // A pool filled by getBuffer from a layout such as "PeQdRe": entry P of the incompatible descriptor (e), Q
    // of the compatible one (d), ... in that order. The test holds every entry until it lets go of them.
    class Pool
    {
    public:
        Pool(const std::string& layout, size_t limit)
        {
            // The limit must be set before filling: a new pool keeps only two entries, so a third
            // would push out the first.
            pool.setMaxSize(limit);
            // Written as i + 1 < size so that an empty layout runs no pass; size() - 1 would wrap
            // around.
            for (size_t i = 0; i + 1 < layout.size(); i += 2)
            {
                // Earlier entries are still held, so none can be reused and each call has to
                // create an image.
                auto [image, isNew] = pool.getBuffer(layout[i + 1] == 'd' ? compatible : incompatible, Image::MEMORY);
                EXPECT_TRUE(isNew);
                // This copy is what keeps the entry busy. Letters must be distinct within a
                // layout, since a repeated one would replace the earlier holder and that entry
                // would then show as '+'.
                held[layout[i]] = image;
            }
        }

        // The pool's entries by their letters; '+' for an image that was not in the pool before, which must have
        // the compatible descriptor.
        std::string layout() const
        {
            std::string text;
            for (const auto& entry : pool.entries())
            {
                char letter = '+';
                // Entries are matched by pointer, not by content, so a new image with an equal
                // descriptor still comes out as '+'.
                for (const auto& [name, image] : held)
                    if (image == entry)
                        letter = name;
                if (letter == '+')
                {
                    EXPECT_EQ(entry->descriptor(), compatible);
                }
                text += letter;
            }
            return text;
        }

        void releaseAll() { held.clear(); }

        SharedImageRingBuffer pool;
        std::map<char, std::shared_ptr<SharedImage>> held;
    };

    // One row of the table: the pool before, the call's arguments and the expected state after it.
    // The two layout strings differ in form: before has a letter and a descriptor mark per entry,
    // after has one character per entry, front to back.
    struct EnsureCase
    {
        std::string name;
        std::string before;
        size_t limit;
        bool released; // whether the test lets go of the entries before the call
        size_t n;
        Image::Location location;
        std::string after;
        // The number of images newly created by the call, not the number available: a pool that
        // already has enough gives 0.
        size_t result;
        size_t limitAfter;
        // Counts records from level 1 upwards, so a 0 also rules out warnings.
        int errorLines;
    };

    class RingBufferEnsureAllocated : public ::testing::TestWithParam<EnsureCase>
    {
    };

    // Gives an image's pixels a recognisable value. The ASSERT leaves only this function, not the
    // calling test.
    void fill(SharedImage& image, uint8_t value)
    {
        MemImage* mem = image.mem();
        ASSERT_NE(mem, nullptr);
        std::memset(mem->rawPointer(), value, mem->storageSize());
        // Writing through the raw pointer goes unnoticed by the image, so the change has to be
        // announced.
        image.setDirtyMem();
    }

    // Compares the whole storage, the same range that fill sets. The shared pointer keeps the
    // pixels alive during the scan.
    bool allBytes(const SharedImage& image, uint8_t value)
    {
        auto mem = image.sharedMem();
        const auto* p = static_cast<const uint8_t*>(mem->rawPointer());
        for (size_t i = 0; i < mem->storageSize(); ++i)
            if (p[i] != value)
                return false;
        return true;
    }
} // namespace

TEST_P(RingBufferEnsureAllocated, PoolBeforeCallAndAfter)
{
    const EnsureCase& c = GetParam();
    Pool pool(c.before, c.limit);
    if (c.released)
    {
        for (const auto& entry : pool.pool.entries())
            ASSERT_EQ(entry.use_count(), 2); // the pool and the test
    }
    // Created after the pool was filled, so only lines from ensureAllocated are counted.
    LogCapture capture;
    const size_t result = pool.pool.ensureAllocated(c.n, compatible, c.location);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(pool.layout(), c.after);
    EXPECT_EQ(pool.pool.maxSize(), c.limitAfter);
    EXPECT_EQ(static_cast<int>(capture.recordsAtLeast(1).size()), c.errorLines);
}

// Compatible entries move to the front in their old order, then missing ones are appended. With
// PeQdRe, limit 3 and n 3, Q stays, two are missing and there is no room for P and R, giving Q++
// and result 2. With PeQd and limit 4, one is missing and P still fits, giving QP+. A limit below
// n is raised, as from 2 to 5. Held entries count as present. The fall-back is logged once per
// call, not per image, and an invalid location does not even reorder the pool.
INSTANTIATE_TEST_SUITE_P(
    Table, RingBufferEnsureAllocated,
    ::testing::Values(
        EnsureCase{"IncompatibleReplacedAtTheLimit", "PeQdRe", 3, false, 3, Image::MEMORY, "Q++", 2, 3, 0},
        EnsureCase{"IncompatibleKeptBelowTheLimit", "PeQd", 4, false, 2, Image::MEMORY, "QP+", 1, 4, 0},
        EnsureCase{"EmptyPoolRaisesTheLimit", "", 2, false, 5, Image::MEMORY, "+++++", 5, 5, 0},
        EnsureCase{"EnoughCompatibleEvenWhenHeld", "Qd", 2, false, 1, Image::MEMORY, "Q", 0, 2, 0},
        EnsureCase{"CompatibleMovedToTheFrontStably", "PeQdReSd", 4, false, 2, Image::MEMORY, "QSPR", 0, 4, 0},
        EnsureCase{"OpenClFallsBackOnceToMemory", "", 2, false, 2, Image::OPENCL, "++", 2, 2, 1},
        EnsureCase{"InvalidLocationChangesNothing", "PeQd", 2, false, 3, static_cast<Image::Location>(5), "PQ", 0, 2,
                   1}),
    [](const ::testing::TestParamInfo<EnsureCase>& info) { return info.param.name; });

TEST(SharedImageRingBuffer, InvalidLocationLogsTheLine)
{
    Pool pool("PeQd", 2);
    LogCapture capture;
    EXPECT_EQ(pool.pool.ensureAllocated(3, compatible, static_cast<Image::Location>(5)), 0u);
    EXPECT_EQ(capture.count(4, "", "Invalid memory location"), 1);

    // For an invalid location the image is null although the flag says new, so a caller has to
    // test the image and not the flag.
    const auto [image, isNew] = pool.pool.getBuffer(compatible, static_cast<Image::Location>(7));
    EXPECT_FALSE(image);
    EXPECT_TRUE(isNew);
    // The capture spans both calls, hence 2 for one line from each.
    EXPECT_EQ(capture.count(4, "", "Invalid memory location"), 2);
    EXPECT_EQ(pool.layout(), "PQ");
}

TEST(SharedImageRingBuffer, ReusesAnImageOnlyOnceTheCallerLetGo)
{
    SharedImageRingBuffer pool;
    EXPECT_EQ(pool.maxSize(), 2u);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(pool.mustAllocate(compatible));

    auto [first, firstNew] = pool.getBuffer(compatible, Image::MEMORY);
    auto [second, secondNew] = pool.getBuffer(compatible, Image::MEMORY);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(firstNew && secondNew);
    EXPECT_TRUE(first->hasMem());
    // Both entries fit the descriptor, but the test still holds them, so neither is free.
    EXPECT_TRUE(pool.mustAllocate(compatible));

    // A raw pointer remembers the identity without counting as a holder; another shared pointer
    // would keep the image busy.
    SharedImage* firstImage = first.get();
    first.reset();
    EXPECT_FALSE(pool.mustAllocate(compatible));
    // The free image has the wrong size for this request, so it does not help.
    EXPECT_TRUE(pool.mustAllocate(incompatible));
    auto [third, thirdNew] = pool.getBuffer(compatible, Image::MEMORY);
    EXPECT_EQ(third.get(), firstImage);
    EXPECT_FALSE(thirdNew);
    EXPECT_EQ(pool.size(), 2u);
}

TEST(SharedImageRingBuffer, FullPoolEvictsTheOldestEntry)
{
    SharedImageRingBuffer pool;
    auto a = pool.getBuffer(compatible, Image::MEMORY).first;
    auto b = pool.getBuffer(compatible, Image::MEMORY).first;
    // Both entries are held and the default limit is 2, so a new image is needed and the first
    // entry has to go. New entries join at the back, which leaves b, c.
    auto [c, isNew] = pool.getBuffer(compatible, Image::MEMORY);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.entries()[0], b);
    EXPECT_EQ(pool.entries()[1], c);
    EXPECT_EQ(a.use_count(), 1) << "the pool let go of the first entry; the caller's copy stays valid";
    EXPECT_TRUE(a->hasMem());
}

TEST(SharedImageRingBuffer, UnsupportedLocationsFallBackToMemory)
{
    const std::vector<std::pair<Image::Location, std::string>> rows = {
        {Image::LOCATION_NONE, "Allocating empty image not supported by SharedImageRingBuffer, returning MemImage"},
        {Image::OPENCL, "Allocating OpenCL image not supported by SharedImageRingBuffer, returning MemImage"},
        {Image::CUSTOM, "Allocating Custom image not supported by SharedImageRingBuffer, returning MemImage"},
    };
    for (const auto& [location, line] : rows)
    {
        // A fresh pool per row: in a shared one the image released by the previous row could be
        // reused, and isNew would be false.
        SharedImageRingBuffer pool;
        LogCapture capture;
        auto [image, isNew] = pool.getBuffer(compatible, location);
        ASSERT_TRUE(image);
        EXPECT_TRUE(isNew);
        EXPECT_TRUE(image->hasMem());
        EXPECT_EQ(image->descriptor(), compatible);
        // Together with the next check this shows that the expected line is the only one logged.
        ASSERT_EQ(capture.recordsAtLeast(1).size(), 1u);
        EXPECT_EQ(capture.count(4, "", line), 1);
    }
}

TEST(SharedImageRingBuffer, LimitZeroReturnsTheImageWithoutKeepingIt)
{
    SharedImageRingBuffer pool;
    pool.setMaxSize(0);
    auto [image, isNew] = pool.getBuffer(compatible, Image::MEMORY);
    ASSERT_TRUE(image);
    EXPECT_TRUE(isNew);
    // The caller is the sole owner, so the pool kept no reference.
    EXPECT_EQ(image.use_count(), 1);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(pool.getBuffer(compatible, Image::MEMORY).second);
}

TEST(SharedImageRingBuffer, OpenGlImagesAreMadeWithAContext)
{
    // A thread without a context of its own: the pool must make the textures inside runWithOpenGL.
    auto done = std::async(std::launch::async,
                           []
                           {
                               // Confirms the starting condition; with a context already current
                               // the test would prove nothing about the pool providing one.
                               EXPECT_FALSE(GL::ContextManager::get().hasCurrent());
                               LogCapture capture;
                               SharedImageRingBuffer pool;
                               auto [image, isNew] = pool.getBuffer(compatible, Image::OPENGL);
                               ASSERT_TRUE(image);
                               EXPECT_TRUE(isNew);
                               EXPECT_TRUE(image->hasGl());
                               auto texture =
                                   std::dynamic_pointer_cast<GlImage>(image->representation(typeid(GlImage)));
                               ASSERT_TRUE(texture);
                               EXPECT_TRUE(texture->isValid());
                               EXPECT_EQ(texture->descriptor(), compatible);

                               // Three images exceed the default limit of 2, so the limit rises to
                               // 3 and the compatible entry is dropped to make room. The local
                               // variable still holds that image.
                               EXPECT_EQ(pool.ensureAllocated(3, incompatible, Image::OPENGL), 3u);
                               ASSERT_EQ(pool.size(), 3u);
                               for (const auto& entry : pool.entries())
                               {
                                   EXPECT_TRUE(entry->hasGl());
                                   EXPECT_EQ(entry->descriptor(), incompatible);
                               }
                               EXPECT_TRUE(capture.recordsAtLeast(3).empty());
                               // The pool must leave the thread as it found it, with no context
                               // current.
                               EXPECT_FALSE(GL::ContextManager::get().hasCurrent());
                           });
    // The bounded wait reports a hanging thread before get is called, which would block and which
    // also passes on an exception from the task.
    ASSERT_EQ(done.wait_for(imageWaitBound), std::future_status::ready);
    done.get();
}

TEST(SharedImageRingBuffer, SetMaxSizeKeepsTheFirstEntries)
{
    Pool pool("AdBdCd", 3);
    // Shrinking drops entries from the back even though the test still holds them. The later clear
    // empties the pool but leaves the limit alone.
    pool.pool.setMaxSize(1);
    EXPECT_EQ(pool.layout(), "A");
    EXPECT_EQ(pool.pool.maxSize(), 1u);
    pool.pool.clear();
    EXPECT_EQ(pool.pool.size(), 0u);
    EXPECT_EQ(pool.pool.maxSize(), 1u);
}

TEST(SharedImageRingBuffer, ClearIncompatibleSwapsFromTheBack)
{
    // A removed entry is replaced by the last one, so order is not kept. In AdBeCdXeEd, E takes
    // the place of B, giving A E C X; then X, now last, is dropped and AEC remains.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"AdBeCdXeEd", "AEC"}, {"BeAd", "A"}, {"AdBd", "AB"}, {"BeCe", ""}, {"", ""},
    };
    for (const auto& [before, after] : rows)
    {
        Pool pool(before, 5);
        pool.pool.clearIncompatible(compatible);
        EXPECT_EQ(pool.layout(), after) << before;
    }
}

// A recorder keeps a shallow clone of a frame's image: a new SharedImage over the pool image's pixels. While it
// lives, the pool must not hand the pooled image out again, or the source would overwrite recorded pixels.
TEST(SharedImageRingBuffer, ShallowClonesOfPooledPixelsKeepTheEntryBusy)
{
    SharedImageRingBuffer pool;
    // Room for the pooled image and the two made below. At the default of 2 the second would evict
    // the pooled entry, and the reuse check at the end could not succeed.
    pool.setMaxSize(3);
    auto [taken, isNew] = pool.getBuffer(compatible, Image::MEMORY);
    ASSERT_TRUE(isNew);
    fill(*taken, 11);
    SharedImage* pooled = taken.get();

    auto frame = std::make_shared<ImageStreamData>(nullptr, taken);
    std::unique_ptr<SharedImage> recorded = frame->images()[0]->clone(SharedImage::CLONE_SHALLOW);
    // Dropping the frame and the test's own pointer leaves the clone as the only outside user of
    // the pixels.
    frame.reset();
    taken.reset();
    ASSERT_EQ(pool.entries()[0].use_count(), 1) << "only the pixels are still shared";
    // A use count of 1 on the entry would suggest a free image, so the pool must also look at who
    // holds the pixels.
    EXPECT_TRUE(pool.mustAllocate(compatible));

    auto [next, nextNew] = pool.getBuffer(compatible, Image::MEMORY);
    auto [other, otherNew] = pool.getBuffer(compatible, Image::MEMORY);
    EXPECT_TRUE(nextNew);
    EXPECT_TRUE(otherNew);
    EXPECT_NE(next.get(), pooled);
    EXPECT_NE(other.get(), pooled);
    // Each image gets its own value, so if either one shared the recorded pixels, the clone would
    // no longer read 11 throughout.
    fill(*next, 22);
    fill(*other, 33);
    EXPECT_TRUE(allBytes(*recorded, 11));

    recorded.reset();
    next.reset();
    other.reset();
    EXPECT_FALSE(pool.mustAllocate(compatible));
    auto [reused, reusedNew] = pool.getBuffer(compatible, Image::MEMORY);
    EXPECT_FALSE(reusedNew);
    // All three images are free by now, and the one nearest the front is handed out.
    EXPECT_EQ(reused.get(), pooled);
}

// The same rule for a pooled texture: a recorder's shallow clone shares the pool image's OpenGL representation,
// and the pool must not hand the texture out for the next frame while the clone holds it.
TEST(SharedImageRingBuffer, ShallowClonesOfAPooledTextureKeepTheEntryBusy)
{
    auto done = std::async(std::launch::async,
                           []
                           {
                               SharedImageRingBuffer pool;
                               auto [taken, isNew] = pool.getBuffer(compatible, Image::OPENGL);
                               ASSERT_TRUE(taken);
                               ASSERT_TRUE(isNew);
                               ASSERT_TRUE(taken->hasGl());
                               SharedImage* pooled = taken.get();

                               auto frame = std::make_shared<ImageStreamData>(nullptr, taken);
                               std::unique_ptr<SharedImage> recorded =
                                   frame->images()[0]->clone(SharedImage::CLONE_SHALLOW);
                               frame.reset();
                               taken.reset();
                               ASSERT_EQ(pool.entries()[0].use_count(), 1);
                               // Without a texture in the clone the following checks would not
                               // test sharing of the OpenGL representation.
                               ASSERT_TRUE(recorded->hasGl());
                               EXPECT_TRUE(pool.mustAllocate(compatible)) << "the clone still holds the texture";
                               auto [next, nextNew] = pool.getBuffer(compatible, Image::OPENGL);
                               EXPECT_TRUE(nextNew);
                               EXPECT_NE(next.get(), pooled);
                               next.reset();

                               recorded.reset();
                               // The second image is free as well, so only the pointer comparison
                               // at the end shows that the original texture is available again.
                               EXPECT_FALSE(pool.mustAllocate(compatible));
                               auto [reused, reusedNew] = pool.getBuffer(compatible, Image::OPENGL);
                               EXPECT_FALSE(reusedNew);
                               EXPECT_EQ(reused.get(), pooled);
                           });
    ASSERT_EQ(done.wait_for(imageWaitBound), std::future_status::ready);
    done.get();
}
