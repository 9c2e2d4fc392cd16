// Tests of GL::SyncObject on real EGL: a fence placed after an upload on one thread's context lets another
// thread's context read the new pixels; waiting also works from a thread without a context.
#include "Host/gl/SyncObject.h"

#include "GlTestHelpers.h"
#include "Host/core/LogCapture.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Veltrano;
using namespace Veltrano::GlTest;
using GL::ContextManager;
using GL::SyncObject;

// The producer keeps overwriting one large texture and hands a fence across after each upload; the consumer
// never finishes the producer's context, so only the fence orders its read after the upload.
TEST(SyncObject, FenceAfterUploadLetsAnotherContextReadTheNewPixels)
{
    constexpr int kSize = 256;
    constexpr int kRounds = 12;
    std::vector<std::vector<std::uint8_t>> patterns;
    for (int round = 0; round <= kRounds; ++round)
        patterns.push_back(pattern(kSize, kSize, round));
    GLuint texture = 0;
    {
        auto made = std::async(std::launch::async, [&] {
            auto context = ContextManager::get().createContext();
            texture = context ? makeTexture(kSize, kSize, patterns[0]) : 0;
        });
        ASSERT_TRUE(ready(made));
    }
    ASSERT_NE(texture, 0u);

    std::vector<std::promise<SyncObject>> fences(kRounds);
    auto producer = std::async(std::launch::async, [&] {
        auto context = ContextManager::get().createContext();
        ASSERT_TRUE(context);
        for (int round = 0; round < kRounds; ++round)
        {
            upload(texture, kSize, kSize, patterns[round + 1]);
            SyncObject fence;
            EXPECT_TRUE(fence.isValid());
            GL::flush();
            fences[round].set_value(std::move(fence));
        }
    });
    auto consumer = std::async(std::launch::async, [&] {
        auto context = ContextManager::get().createContext();
        ASSERT_TRUE(context);
        for (int round = 0; round < kRounds; ++round)
        {
            auto next = fences[round].get_future();
            ASSERT_TRUE(ready(next));
            SyncObject fence = next.get();
            ASSERT_TRUE(fence.wait());
            // The producer may be further on already; the read must show this round's upload or a later one.
            const auto read = readBack(texture, kSize, kSize);
            bool seen = false;
            for (int later = round + 1; later <= kRounds && !seen; ++later)
                seen = read == patterns[later];
            EXPECT_TRUE(seen) << "round " << round;
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
    ASSERT_TRUE(ready(producer));
    ASSERT_TRUE(ready(consumer));
    producer.get();
    consumer.get();

    ContextManager::get().runWithOpenGL([&] { glDeleteTextures(1, &texture); }, false);
}

TEST(SyncObject, ThreadWithoutContextWaitsThroughAHelper)
{
    std::promise<SyncObject> handOver;
    auto producer = std::async(std::launch::async, [&] {
        auto context = ContextManager::get().createContext();
        const GLuint texture = makeTexture(8, 8, pattern(8, 8, 3));
        SyncObject fence;
        GL::flush();
        handOver.set_value(std::move(fence));
        glDeleteTextures(1, &texture);
    });
    auto fenceFuture = handOver.get_future();
    ASSERT_TRUE(ready(fenceFuture));
    auto waiter = std::async(std::launch::async, [&] {
        SyncObject fence = fenceFuture.get();
        EXPECT_TRUE(fence.isValid());
        EXPECT_TRUE(fence.wait());
        EXPECT_FALSE(ContextManager::get().hasCurrent());
        // Destroyed here too, on the thread without a context.
    });
    ASSERT_TRUE(ready(waiter));
    ASSERT_TRUE(ready(producer));
}

TEST(SyncObject, MovesTransferTheFence)
{
    auto done = std::async(std::launch::async, [] {
        LogCapture capture(3);
        auto context = ContextManager::get().createContext();
        SyncObject a;
        SyncObject b;
        EXPECT_TRUE(a.isValid());
        SyncObject c(std::move(a));
        EXPECT_FALSE(a.isValid());
        EXPECT_TRUE(c.isValid());
        b = std::move(c);    // b's own fence is deleted here
        EXPECT_FALSE(c.isValid());
        EXPECT_TRUE(b.isValid());
        GL::flush();
        EXPECT_TRUE(b.wait());
        EXPECT_TRUE(a.wait());    // an empty object has nothing to wait for
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        EXPECT_TRUE(capture.records().empty());
    });
    ASSERT_TRUE(ready(done));
}

TEST(SyncObject, WithoutContextNoFenceIsPlaced)
{
    auto done = std::async(std::launch::async, [] {
        LogCapture capture;
        SyncObject fence;
        EXPECT_FALSE(fence.isValid());
        EXPECT_TRUE(fence.wait());
        EXPECT_EQ(capture.count(3, "GL", "SyncObject: no OpenGL context is current on this thread, no fence placed"),
                  1);
        EXPECT_EQ(capture.records().size(), 1u);
    });
    ASSERT_TRUE(ready(done));
}
