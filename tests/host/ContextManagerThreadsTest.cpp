// runWithOpenGL hammered from eight threads at once, none with a context of its own: every call must run on a
// helper that no other thread has current at that moment, and each thread's texture must read back intact.
#include "Host/gl/ContextManager.h"

#include "GlTestHelpers.h"
#include "Host/gl/Egl_p.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::GlTest;
using GL::ContextManager;

TEST(ContextManagerThreads, RunWithOpenGLFromEightThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    // A hang detector only: eight threads of software GL under ThreadSanitizer on a loaded two-core machine
    // take tens of seconds, far beyond the usual bound.
    constexpr auto kWorkersWait = std::chrono::seconds(100);
    constexpr int kSize = 64;

    std::mutex inUseMutex;
    std::set<EGLContext> inUse;    // helpers current on some thread right now
    std::atomic<int> sharedHelper{0};

    // All threads start together, so that the calls really overlap.
    std::mutex startMutex;
    std::condition_variable startCondition;
    int waiting = 0;

    auto worker = [&](int index) {
        {
            std::unique_lock<std::mutex> lock(startMutex);
            ++waiting;
            startCondition.notify_all();
            startCondition.wait_for(lock, kWait, [&] { return waiting == kThreads; });
        }
        ContextManager& manager = ContextManager::get();
        int good = 0;
        for (int round = 0; round < kRounds; ++round)
        {
            const auto pixels = pattern(kSize, kSize, index * 100 + round);
            bool same = false;
            GLenum error = GL_INVALID_VALUE;
            const bool ran = manager.runWithOpenGL(
                [&] {
                    const EGLContext current = GL::detail::currentContext();
                    {
                        std::lock_guard<std::mutex> lock(inUseMutex);
                        if (!inUse.insert(current).second)
                            ++sharedHelper;
                    }
                    const GLuint texture = makeTexture(kSize, kSize, pixels);
                    same = readBack(texture, kSize, kSize) == pixels;
                    glDeleteTextures(1, &texture);
                    error = glGetError();
                    std::lock_guard<std::mutex> lock(inUseMutex);
                    inUse.erase(current);
                },
                false);
            if (ran && same && error == GL_NO_ERROR && !manager.hasCurrent())
                ++good;
        }
        return good;
    };

    std::vector<std::future<int>> results;
    for (int i = 0; i < kThreads; ++i)
        results.push_back(std::async(std::launch::async, worker, i));
    for (int i = 0; i < kThreads; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i].wait_for(kWorkersWait), std::future_status::ready);
        EXPECT_EQ(results[i].get(), kRounds);
    }
    EXPECT_EQ(sharedHelper.load(), 0);
}
