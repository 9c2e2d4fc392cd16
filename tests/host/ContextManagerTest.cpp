// Tests of the OpenGL context manager on real EGL (Mesa llvmpipe, surfaceless): contexts on worker threads,
// the shared object group across threads, runWithOpenGL and ensureLocalContext, and the soft failure without
// EGL (of the manager, GlImage and the OpenGL representation), checked in a child process whose GLVND vendor
// list names a missing file.
#include "Host/gl/ContextManager.h"

#include "GlTestHelpers.h"
#include "Host/core/LogCapture.h"
#include "Host/gl/Context.h"
#include "Host/gl/Egl_p.h"
#include "Host/gl/GlFunctions.h"
#include "Host/gl/GlImage.h"
#include "Host/image/SharedImage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

// POSIX leaves this declaration to the program; runChild() copies the parent's environment from
// it.
extern char** environ;

using namespace Veltrano;
using namespace Veltrano::GlTest;
using GL::ContextManager;

namespace
{
    // Runs `body` on a new thread and waits for it, bounded. A thread that never ends fails the test and is
    // left behind rather than hanging the run.
    template <typename F>
    void onThread(F body)
    {
        // A fatal assertion inside the body leaves only the body, and the test goes on after
        // onThread(), so values handed out of it need a check there. get() rethrows an exception
        // that escaped from the body.
        auto done = std::async(std::launch::async, std::move(body));
        ASSERT_TRUE(ready(done));
        done.get();
    }
}

TEST(ContextManager, FreshThreadHasNoContextAndFlushIsANoOp)
{
    // Which context is current is a per-thread state in EGL, so a new thread starts without one,
    // whatever earlier tests did on theirs.
    onThread([] {
        ContextManager& manager = ContextManager::get();
        EXPECT_FALSE(manager.hasCurrent());
        GL::flush();
        GL::finish();
        EXPECT_FALSE(manager.hasCurrent());
    });
}

TEST(ContextManager, ContextOnWorkerThreadUploadsAndReadsBack)
{
    onThread([] {
        ContextManager& manager = ContextManager::get();
        std::unique_ptr<GL::Context> context = manager.createContext();
        ASSERT_TRUE(context);
        EXPECT_TRUE(context->isCurrent());
        EXPECT_TRUE(manager.hasCurrent());

        const auto pixels = pattern(17, 9, 1);
        const GLuint texture = makeTexture(17, 9, pixels);
        EXPECT_EQ(readBack(texture, 17, 9), pixels);
        // The texture belongs to the shared group and would outlive this context, so it is deleted
        // while a context is still current.
        glDeleteTextures(1, &texture);
        GL::finish();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        context.reset();
        EXPECT_FALSE(manager.hasCurrent());
    });
}

TEST(ContextManager, ContextIsDesktopOpenGl45CoreOnLlvmpipe)
{
    onThread([] {
        auto context = ContextManager::get().createContext();
        ASSERT_TRUE(context);
        GLint major = 0, minor = 0, profile = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
        // Version 4.5 becomes 4 * 10 + 5 = 45, and 4.6 passes as 46. The profile is a bit mask,
        // hence the & in the next check.
        EXPECT_GE(major * 10 + minor, 45);
        EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
        EXPECT_NE(std::string(reinterpret_cast<const char*>(glGetString(GL_RENDERER))).find("llvmpipe"),
                  std::string::npos);
    });
}

// A texture lives in the shared group, not in the context that made it: made on A (whose context is gone by
// then), read on B, released on C, which has no context of its own; B then no longer sees the name.
TEST(ContextManager, TextureTravelsAcrossThreadsOfTheSharedGroup)
{
    const auto pixels = pattern(32, 8, 2);
    GLuint texture = 0;
    onThread([&] {
        auto context = ContextManager::get().createContext();
        ASSERT_TRUE(context);
        texture = makeTexture(32, 8, pixels);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
    // The body above may have stopped at its own assertion; the name is then still 0 and the rest
    // would test nothing.
    ASSERT_NE(texture, 0u);

    std::promise<void> readDone, releaseDone;
    auto threadB = std::async(std::launch::async, [&] {
        auto context = ContextManager::get().createContext();
        // Not a fatal assertion: returning here would leave readDone unset, and the main thread
        // would wait for it until its time ran out.
        EXPECT_TRUE(context);
        EXPECT_TRUE(glIsTexture(texture));
        EXPECT_EQ(readBack(texture, 32, 8), pixels);
        readDone.set_value();
        auto released = releaseDone.get_future();
        if (!ready(released))
            return;
        // B's context has stayed current the whole time, so this shows a deletion on another
        // thread reaching a context that was already in use.
        EXPECT_FALSE(glIsTexture(texture));
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
    auto read = readDone.get_future();
    ASSERT_TRUE(ready(read));

    onThread([&] {
        ContextManager& manager = ContextManager::get();
        ASSERT_FALSE(manager.hasCurrent());
        // Starts as an error value, so the check after the run also fails if the function was
        // never called.
        GLenum error = GL_INVALID_VALUE;
        EXPECT_TRUE(manager.runWithOpenGL(
            [&] {
                glDeleteTextures(1, &texture);
                error = glGetError();
            },
            false));
        EXPECT_EQ(error, GLenum(GL_NO_ERROR));
        EXPECT_FALSE(manager.hasCurrent());
    });
    releaseDone.set_value();
    ASSERT_TRUE(ready(threadB));
    threadB.get();
}

TEST(ContextManager, RunWithOpenGLKeepsTheThreadsOwnContext)
{
    onThread([] {
        ContextManager& manager = ContextManager::get();
        auto context = manager.createContext();
        ASSERT_TRUE(context);
        bool ranWithOwn = false;
        EXPECT_TRUE(manager.runWithOpenGL([&] { ranWithOwn = context->isCurrent(); }, false));
        EXPECT_TRUE(ranWithOwn);
        EXPECT_TRUE(context->isCurrent());
    });
}

TEST(ContextManager, RunWithOpenGLNestsOnTheSameHelper)
{
    onThread([] {
        ContextManager& manager = ContextManager::get();
        EGLContext outer = EGL_NO_CONTEXT, inner = EGL_NO_CONTEXT;
        EXPECT_TRUE(manager.runWithOpenGL(
            [&] {
                outer = GL::detail::currentContext();
                manager.runWithOpenGL([&] { inner = GL::detail::currentContext(); }, false);
                EXPECT_EQ(GL::detail::currentContext(), outer);
            },
            false));
        // Two handles that were never set would compare equal as well, so the outer one has to be
        // a real context before the comparison means anything.
        EXPECT_NE(outer, EGL_NO_CONTEXT);
        EXPECT_EQ(inner, outer);
        EXPECT_FALSE(manager.hasCurrent());
    });
}

TEST(ContextManager, ExceptionFromFunctionReleasesTheHelper)
{
    onThread([] {
        ContextManager& manager = ContextManager::get();
        EXPECT_THROW(manager.runWithOpenGL([] { throw std::runtime_error("boom"); }, false), std::runtime_error);
        EXPECT_FALSE(manager.hasCurrent());
        bool ran = false;
        // A second run on the same thread shows that the helper can be used again after the throw;
        // inside it a context must be current.
        EXPECT_TRUE(manager.runWithOpenGL([&] { ran = manager.hasCurrent(); }, false));
        EXPECT_TRUE(ran);
    });
}

TEST(ContextManager, EnsureLocalContextKeepsOneContextPerThread)
{
    onThread([] {
        ContextManager& manager = ContextManager::get();
        ASSERT_TRUE(manager.ensureLocalContext());
        EXPECT_TRUE(manager.hasCurrent());
        const EGLContext local = GL::detail::currentContext();

        EXPECT_TRUE(manager.ensureLocalContext());
        EXPECT_EQ(GL::detail::currentContext(), local);
        EGLContext duringRun = EGL_NO_CONTEXT;
        manager.runWithOpenGL([&] { duringRun = GL::detail::currentContext(); }, false);
        EXPECT_EQ(duringRun, local);
        EXPECT_EQ(GL::detail::currentContext(), local);

        // Another context made and dropped on the thread leaves none current; the thread's own comes back.
        manager.createContext().reset();
        EXPECT_FALSE(manager.hasCurrent());
        // The manager keeps the local context even while it is not current: this call brings back
        // the same handle instead of making a new context.
        EXPECT_TRUE(manager.ensureLocalContext());
        EXPECT_EQ(GL::detail::currentContext(), local);
    });
}

TEST(ContextManager, ContextsOfTwoThreadsAreDistinct)
{
    std::promise<EGLContext> first;
    std::promise<void> release;
    // The holder keeps its context alive until release is set. If the context were destroyed
    // earlier, EGL could give the same handle value to a later one, and comparing the two would
    // prove nothing.
    auto holder = std::async(std::launch::async, [&] {
        auto context = ContextManager::get().createContext();
        first.set_value(GL::detail::currentContext());
        auto go = release.get_future();
        ready(go);
    });
    auto firstContext = first.get_future();
    ASSERT_TRUE(ready(firstContext));
    const EGLContext held = firstContext.get();
    onThread([&] {
        auto context = ContextManager::get().createContext();
        ASSERT_TRUE(context);
        EXPECT_NE(GL::detail::currentContext(), held);
        EGLContext helper = EGL_NO_CONTEXT;
        // With its own context gone the thread has to use a helper in the next run, so the helper
        // is compared with the held context as well.
        context.reset();
        ContextManager::get().runWithOpenGL([&] { helper = GL::detail::currentContext(); }, false);
        EXPECT_NE(helper, held);
    });
    release.set_value();
    ASSERT_TRUE(ready(holder));
}

// --- Without EGL --------------------------------------------------------------------------------------------

namespace
{
    // The child's half: reports what it saw on stdout, one fact per line, and exits normally.
    int runNoEglChild()
    {
        // The capture starts before the first use of the manager, so that messages logged while it
        // looks for a display are recorded too.
        LogCapture capture;
        ContextManager& manager = ContextManager::get();
        std::cout << "createContext=" << (manager.createContext() ? "context" : "none") << "\n";
        std::cout << "hasCurrent=" << manager.hasCurrent() << "\n";
        bool ran = false;
        std::cout << "runWithOpenGL=" << manager.runWithOpenGL([&] { ran = true; }, false) << "\n";
        std::cout << "ran=" << ran << "\n";
        std::cout << "ensureLocalContext=" << manager.ensureLocalContext() << "\n";
        GlImage texture(ImageDescriptor(PixelType::UByte, 4, 4));
        std::cout << "glImageValid=" << texture.isValid() << "\n";
        SharedImage image(ImageDescriptor(PixelType::Float, 4, 4));
        std::cout << "glRepresentation=" << (image.sync(typeid(GlImage)) ? "made" : "none")
                  << " hasGl=" << image.hasGl() << "\n";
        GL::flush();
        GL::finish();
        // The log follows the facts, one record to a line, in the form of level, category and
        // message, such as "log 3 GL: ...". The parent can then count records by how their line
        // starts.
        for (const auto& record : capture.records())
            std::cout << "log " << record.level << " " << record.category << ": " << record.message << "\n";
        // The last line tells the parent that the child came through the calls above; endl also
        // flushes the output.
        std::cout << "end" << std::endl;
        return 0;
    }

    // finished is true only when the output ended and the child exited normally. An exitStatus of
    // -1 stands for a child that was not started or that a signal ended.
    struct ChildResult
    {
        bool finished = false;
        int exitStatus = -1;
        std::string output;
    };

    // Starts this test program again in child mode with the given extra environment entry and collects its
    // output until it exits, waiting at most kWait.
    ChildResult runChild(const std::string& environmentEntry)
    {
        ChildResult result;
        // readlink() does not terminate the path; the zeroed buffer and the spare last byte do.
        char self[PATH_MAX] = {};
        if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
            return result;

        // O_CLOEXEC closes both pipe ends when the child starts its program. The copies made by
        // dup2 below do not carry the flag and stay open as its stdout and stderr.
        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC) != 0)
            return result;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);

        std::vector<std::string> environment{environmentEntry};
        // 21 is the length of the prefix, so an inherited vendor setting is dropped whatever its
        // ending, and the entry passed in is the only one the child sees.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "__EGL_VENDOR_LIBRARY_", 21) != 0)
                environment.emplace_back(*e);
        std::vector<char*> envp;
        // The pointers lead into the strings of environment, so that vector must not change until
        // posix_spawn() has returned.
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string mode = "--no-egl-child";
        char* argv[] = {self, mode.data(), nullptr};

        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // As long as the parent held a write end open, read() would never report the end of the
        // output.
        close(pipeEnds[1]);
        if (spawned != 0)
        {
            close(pipeEnds[0]);
            return result;
        }

        const auto deadline = std::chrono::steady_clock::now() + kWait;
        bool eof = false;
        while (!eof)
        {
            // The time left is worked out anew in each round, so kWait bounds the whole collection
            // and not each single read.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{pipeEnds[0], POLLIN, 0};
            // poll() returns 0 when the time is up and a negative value on an error; both leave
            // eof false. When the child exits, the closed pipe wakes poll() and read() then
            // returns 0.
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = read(pipeEnds[0], buffer, sizeof(buffer));
            if (n <= 0)
                eof = true;
            else
                result.output.append(buffer, static_cast<size_t>(n));
        }
        close(pipeEnds[0]);
        // Without the kill, waitpid() below could block for ever on a child that hangs. It is
        // still called after a kill, to reap the process.
        if (!eof)
            kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        result.finished = eof && WIFEXITED(status);
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    int countLines(const std::string& text, const std::string& prefix)
    {
        int count = 0;
        // A hit counts only at the start of a line. With the lines a=0 and ba=0, the prefix a=0 is
        // found at positions 0 and 5, but a b stands before the second, so the result is 1. A
        // prefix that ends in a newline also fixes the end of the line.
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
            if (at == 0 || text[at - 1] == '\n')
                ++count;
        return count;
    }
}

TEST(ContextManager, WithoutEglEverythingFailsSoftly)
{
    const ChildResult child = runChild("__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/veltrano-missing-vendor.json");
    SCOPED_TRACE(child.output);
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exitStatus, 0);
    const std::string& out = child.output;
    EXPECT_EQ(countLines(out, "createContext=none\n"), 1);
    EXPECT_EQ(countLines(out, "hasCurrent=0\n"), 1);
    EXPECT_EQ(countLines(out, "runWithOpenGL=0\n"), 1);
    EXPECT_EQ(countLines(out, "ran=0\n"), 1);
    EXPECT_EQ(countLines(out, "ensureLocalContext=0\n"), 1);
    EXPECT_EQ(countLines(out, "glImageValid=0\n"), 1);
    EXPECT_EQ(countLines(out, "glRepresentation=none hasGl=0\n"), 1);
    // The manager reports the missing display once, at level 4; the refused calls log their own warnings.
    EXPECT_EQ(countLines(out, "log 4 "), 1);
    // This prefix has no newline at its end, so the record may carry more text after these words.
    EXPECT_EQ(countLines(out, "log 4 GL: OpenGL is unavailable: no EGL display on the surfaceless platform"), 1);
    // Once for the direct call, once for each texture that could not be made.
    EXPECT_EQ(countLines(out, "log 3 GL: runWithOpenGL: OpenGL is unavailable, the function was not run\n"), 3);
    EXPECT_EQ(countLines(out, "log 3 GL: ensureLocalContext: OpenGL is unavailable, the thread has no context\n"),
              1);
    EXPECT_EQ(countLines(out, "end\n"), 1);
}

int main(int argc, char** argv)
{
    // Checked before GoogleTest is set up: the child must give only its report and not run the
    // tests, one of which would start a further child.
    if (argc > 1 && std::string(argv[1]) == "--no-egl-child")
        return runNoEglChild();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
