// Shared pieces of the benches: an image stream that only relays the frames a bench emits on it, the
// nanoseconds between two steady-clock readings, the CPU time a process (or its children) or the calling thread has used, the
// median of a run's samples, a reference program run to its end, and the display-free Qt platform.
#pragma once

#include "Stream/core/ImageStream.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace Veltrano::Bench
{
    using Clock = std::chrono::steady_clock;

    class BenchImageStream : public ImageStream
    {
    public:
        explicit BenchImageStream(const std::string& name = "BenchSource") : ImageStream(name) {}
        ~BenchImageStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }
        void emitFrame(std::shared_ptr<const StreamData> frame) { signalStreamData.emitSignal(std::move(frame)); }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    inline double nanoseconds(Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double, std::nano>(to - from).count();
    }

    // User plus system seconds of RUSAGE_SELF or RUSAGE_CHILDREN (the children waited for).
    inline double cpuSeconds(int who)
    {
        rusage usage{};
        getrusage(who, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }

    // User plus system seconds of the calling thread.
    inline double threadCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }

    // The middle sample (the upper one of an even count); 0 without samples.
    inline double median(std::vector<double> values)
    {
        if (values.empty())
            return 0.0;
        std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
        return values[values.size() / 2];
    }

    // Runs a program to its end with stdout and stderr to /dev/null; its exit status, -1 when it failed.
    // `input`, when given, writes the program's stdin through the pipe end it is handed; otherwise stdin is
    // /dev/null.
    inline int runProgram(std::vector<std::string> argv, const std::function<void(int fd)>& input = {})
    {
        int pipeFds[2] = {-1, -1};
        if (input && pipe2(pipeFds, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input)
            posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (input)
            close(pipeFds[0]);
        if (error != 0)
        {
            if (input)
                close(pipeFds[1]);
            return -1;
        }
        if (input)
        {
            input(pipeFds[1]);
            close(pipeFds[1]);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // For a bench that creates a Qt GUI application: it runs without a display, on Qt's offscreen platform,
    // unless the caller named a platform. Call before the application is created.
    inline void useOffscreenPlatform()
    {
        const char* chosen = std::getenv("QT_QPA_PLATFORM");
        if (!chosen || !*chosen)
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
} // namespace Veltrano::Bench
