// ThreadSafeSharedImage on real EGL: clones are thread-safe images, eight threads clone and sync one
// OpenGL-backed image at once, and the last holder releases the texture on a thread without a context.
#include "Stream/core/ThreadSafeSharedImage.h"

#include "Host/core/LogCapture.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/gl/GlImage.h"
#include "Stream/core/ImageStreamData.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/host/GlTestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;
using GL::ContextManager;

namespace
{
    // Runs `body` on a new thread, with a context of its own or without any; waits (bounded) for it.
    void onThread(bool withContext, const std::function<void()>& body)
    {
        auto done = std::async(std::launch::async,
                               [&]
                               {
                                   std::unique_ptr<GL::Context> context;
                                   if (withContext)
                                   {
                                       context = ContextManager::get().createContext();
                                       ASSERT_TRUE(context);
                                   }
                                   else
                                       ASSERT_FALSE(ContextManager::get().hasCurrent());
                                   body();
                               });
        ASSERT_TRUE(GlTest::ready(done));
        done.get();
    }

    GLuint textureOf(const SharedImage& image)
    {
        auto texture = std::dynamic_pointer_cast<GlImage>(image.representation(typeid(GlImage)));
        return texture ? texture->texture() : 0;
    }

    bool allBytes(const SharedImage& image, uint8_t value)
    {
        auto mem = image.sharedMem();
        if (!mem)
            return false;
        const auto* p = static_cast<const uint8_t*>(mem->rawPointer());
        for (size_t i = 0; i < mem->storageSize(); ++i)
            if (p[i] != value)
                return false;
        return true;
    }
} // namespace

TEST(ThreadSafeSharedImage, ClonesAreThreadSafeImages)
{
    ThreadSafeSharedImage image(filledMem(8, 4, 42));
    const void* source = pixels(image);

    std::unique_ptr<SharedImage> shallow = image.clone(SharedImage::CLONE_SHALLOW);
    std::unique_ptr<SharedImage> deep = image.clone();
    EXPECT_NE(dynamic_cast<ThreadSafeSharedImage*>(shallow.get()), nullptr);
    EXPECT_NE(dynamic_cast<ThreadSafeSharedImage*>(deep.get()), nullptr);
    EXPECT_EQ(pixels(*shallow), source);
    EXPECT_NE(pixels(*deep), source);
    EXPECT_TRUE(allBytes(*deep, 42));

    SharedImage moved(filledMem(2, 2, 1));
    const void* movedPixels = pixels(moved);
    ThreadSafeSharedImage taken(std::move(moved));
    EXPECT_EQ(pixels(taken), movedPixels);
    EXPECT_TRUE(moved.empty());
}

TEST(ThreadSafeSharedImage, EightThreadsCloneAndSyncOneGlImage)
{
    // An image held only as a texture, so the first memory sync of every round must download it.
    std::shared_ptr<ThreadSafeSharedImage> image;
    onThread(true,
             [&]
             {
                 SharedImage source(filledMem(32, 16, 77, 1, 4));
                 ASSERT_TRUE(source.sync(typeid(GlImage)));
                 ASSERT_TRUE(source.makeExclusive(Image::OPENGL));
                 image = std::make_shared<ThreadSafeSharedImage>(std::move(source));
                 GL::flush();
             });
    ASSERT_TRUE(image && image->hasGl() && !image->hasMem());

    LogCapture capture;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<void>> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.push_back(
            std::async(std::launch::async,
                       [&, t]
                       {
                           std::unique_ptr<GL::Context> context;
                           if (t % 2 == 0)
                               context = ContextManager::get().createContext();
                           start.wait();
                           for (int i = 0; i < 6; ++i)
                           {
                               std::unique_ptr<SharedImage> shallow = image->clone(SharedImage::CLONE_SHALLOW);
                               EXPECT_TRUE(shallow->hasGl());
                               EXPECT_TRUE(allBytes(*image, 77));
                               EXPECT_TRUE(allBytes(*image->clone(), 77));
                               EXPECT_TRUE(image->sync(typeid(GlImage)));
                               if (t % 4 == 1)
                                   image->setDirty(typeid(GlImage)); // the next memory sync downloads again
                           }
                       }));
    }
    go.set_value();
    // A bound against a hang only: under a sanitizer on a loaded machine llvmpipe transfers are slow.
    for (auto& thread : threads)
    {
        ASSERT_EQ(thread.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        thread.get();
    }
    EXPECT_EQ(image->numRepresentations(), 2u);
    EXPECT_TRUE(allBytes(*image, 77));
    EXPECT_TRUE(capture.recordsAtLeast(3).empty());
}

TEST(ThreadSafeSharedImage, LastHolderWithoutContextReleasesTheTexture)
{
    std::shared_ptr<const StreamData> frame;
    GLuint texture = 0;
    onThread(true,
             [&]
             {
                 auto image = std::make_shared<SharedImage>(filledMem(16, 16, 5, 1, 4));
                 ASSERT_TRUE(image->sync(typeid(GlImage)));
                 auto imageFrame = std::make_shared<ImageStreamData>(nullptr, image);
                 EXPECT_TRUE(imageFrame->containsGlImage());
                 texture = textureOf(*imageFrame->images()[0]);
                 frame = imageFrame;
                 GL::flush();
             });
    ASSERT_NE(texture, 0u);

    LogCapture capture;
    onThread(false,
             [&]
             {
                 frame.reset(); // the frame held the last reference to its image and, through it, to the texture
                 EXPECT_FALSE(ContextManager::get().hasCurrent());
             });
    EXPECT_TRUE(capture.recordsAtLeast(3).empty());

    onThread(true,
             [&]
             {
                 EXPECT_FALSE(glIsTexture(texture));
                 EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
             });
}

// Dropping the last holder of a frame image held only as a texture releases the texture without reading it
// back (the download converter of the texture kind, counted here, is never called), on a thread with a context
// and on one without; a texture that a shallow clone still holds stays readable with its pixels.
TEST(ThreadSafeSharedImage, ReleaseReadsNothingBack)
{
    static std::atomic<int> downloads{0};
    static SharedImage::Downloader realDownload = nullptr;
    const auto kind = SharedImage::representationKind(typeid(GlImage));
    ASSERT_TRUE(kind && kind->toMemory);
    realDownload = kind->toMemory;
    SharedImage::RepresentationKind counting = *kind;
    counting.toMemory = [](const Image& image) {
        ++downloads;
        return realDownload(image);
    };
    ASSERT_TRUE(SharedImage::registerRepresentationKind(counting));
    struct Restore
    {
        SharedImage::RepresentationKind kind;
        ~Restore() { SharedImage::registerRepresentationKind(kind); }
    } restore{*kind};

    auto textureOnly = [](uint8_t fill) {
        SharedImage source(filledMem(64, 32, fill, 1, 4));
        EXPECT_TRUE(source.sync(typeid(GlImage)));
        EXPECT_TRUE(source.makeExclusive(Image::OPENGL));
        return std::make_unique<ThreadSafeSharedImage>(std::move(source));
    };
    for (bool releaseWithContext : {true, false})
    {
        SCOPED_TRACE(releaseWithContext ? "released with a context" : "released without one");
        std::unique_ptr<ThreadSafeSharedImage> alone, shared;
        std::unique_ptr<SharedImage> kept;
        GLuint texture = 0;
        onThread(true,
                 [&]
                 {
                     alone = textureOnly(9);
                     shared = textureOnly(33);
                     kept = shared->clone(SharedImage::CLONE_SHALLOW);
                     texture = textureOf(*alone);
                     GL::flush();
                 });
        ASSERT_TRUE(alone && !alone->hasMem());
        downloads = 0;
        onThread(releaseWithContext,
                 [&]
                 {
                     alone.reset();
                     shared.reset();
                 });
        EXPECT_EQ(downloads.load(), 0);
        onThread(true, [&] { EXPECT_FALSE(glIsTexture(texture)); });
        EXPECT_TRUE(allBytes(*kept, 33));
        EXPECT_EQ(downloads.load(), 1) << "the clone's own read";
        onThread(true, [&] { kept.reset(); });
    }
}

TEST(ThreadSafeSharedImage, FrameWithoutGlImageSaysSo)
{
    ImageStreamData frame(nullptr, filledImage(2, 2, 1));
    EXPECT_FALSE(frame.containsGlImage());
}
