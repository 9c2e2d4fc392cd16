// Shared pieces of the benches: an image stream that only relays the frames a bench emits on it, and the
// nanoseconds between two steady-clock readings.
#pragma once

#include "Stream/core/ImageStream.h"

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
} // namespace Veltrano::Bench
