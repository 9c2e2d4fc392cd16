// Shared pieces of the benches: an image stream that only relays the frames a bench emits on it, the
// nanoseconds between two steady-clock readings, and the CPU time a process (or its children) has used.
#pragma once

#include "Stream/core/ImageStream.h"

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>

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
} // namespace Veltrano::Bench
