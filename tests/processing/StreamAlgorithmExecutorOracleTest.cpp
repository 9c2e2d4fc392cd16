// The executor end to end against numpy: a simulated image stream (160 x 120, 3 channels, 30 Hz) runs for about
// a second into an executor with "Common Filters" (its default, the 3 x 3 mean); every output frame, matched
// to the input frame with the same timestamp pair, must equal numpy's mean of it byte for byte
// (tests/processing/filters_oracle.py). Once with texture-only frames, fenced on the stream's worker and read
// on the queue thread, once with memory frames.
#include "Stream/processing/StreamAlgorithmExecutor.h"

#include "Host/image/MemImage.h"
#include "Host/registry/StandInProcessing.h"
#include "Host/testing/RunCommand.h"
#include "Host/testing/TestPaths.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/processing/AlgorithmExecutorStream.h"
#include "Stream/sources/FakeImageStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

using namespace Veltrano;

namespace
{
    // Limits each single wait. Thirty frames at 30 Hz need about one second, so a normal run stays
    // far below it.
    constexpr auto waitBound = std::chrono::seconds(10);

    // The frames a stream emits, keyed by their {device, arrival} timestamps; counts arrivals for a waiter.
    class FramesByStamp
    {
    public:
        // The slot captures this, so the collector has to stay in place until it is disconnected.
        // Frames arrive on the emitting thread, which is why the members it fills are guarded by
        // the mutex.
        explicit FramesByStamp(Stream& stream)
        {
            m_connection = stream.signalStreamData.connect([this](std::shared_ptr<const StreamData> data) {
                auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
                if (!frame)
                    return;
                {
                    // The lock ends before the notification, so a woken waiter does not block on
                    // it at once.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // A repeated pair replaces the earlier frame while the count still rises.
                    // Comparing the map's size with the count therefore reveals duplicates.
                    m_frames[{frame->timestampDevice(), frame->timestampArrival()}] = frame;
                    ++m_count;
                }
                m_arrived.notify_all();
            });
        }
        // The test disconnects earlier as well, so this may be the second call on the same
        // connection.
        ~FramesByStamp() { m_connection->disconnect(); }
        void disconnect() { m_connection->disconnect(); }

        bool waitForCount(size_t count)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The condition is tested before sleeping, so frames that came earlier count. It asks
            // for at least the number, because more may arrive before the waiter wakes.
            return m_arrived.wait_for(lock, waitBound, [&] { return m_count >= count; });
        }
        size_t count() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_count;
        }
        std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const ImageStreamData>> frames() const
        {
            // Returns a copy of the map, which can be walked without the lock; the frames
            // themselves are shared.
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_frames;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_arrived;
        size_t m_count = 0;
        std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const ImageStreamData>> m_frames;
        std::shared_ptr<SignalConnection> m_connection;
    };

    // A lifecycle future's result, false when it does not settle within the bound.
    template <typename Future>
    bool settled(Future future)
    {
        // get() is reached only when the future is ready; called earlier it would block without a
        // limit.
        return future.wait_for(waitBound) == std::future_status::ready && future.get();
    }

    void write(const std::filesystem::path& path, const SharedImage& image)
    {
        auto mem = image.sharedMem();
        // A fatal assertion leaves only this helper: the test is marked as failed but carries on
        // with the next file.
        ASSERT_NE(mem, nullptr);
        std::ofstream(path, std::ios::binary)
            .write(static_cast<const char*>(mem->rawPointer()), static_cast<std::streamsize>(mem->storageSize()));
    }
} // namespace

TEST(StreamAlgorithmExecutorOracle, CommonFiltersOnASimulatedStream)
{
    // Must come before the first frame, when the executor looks up "Common Filters" by name.
    registerStandInProcessing();
    struct Row
    {
        const char* name;
        FakeImageStream::EmittedImageRepresentation representation;
    };
    for (const Row& row : {Row{"texture frames", FakeImageStream::GL_IMAGE}, Row{"memory frames", FakeImageStream::MEM_IMAGE}})
    {
        SCOPED_TRACE(row.name);
        FakeImageStream source(160, 120, 1, 3);
        source.setEmittedImageRepresentation(row.representation);
        StreamAlgorithmExecutor executor(source);
        executor.setStreamAlgorithmName("Common Filters");
        // Both collectors connect before the start, so they see the first frame. Being declared
        // after the source and the executor, they are destroyed, and so disconnected, before
        // either of them.
        FramesByStamp inputs(source);
        FramesByStamp outputs(*executor.outputStream());

        ASSERT_TRUE(settled(source.openAsync()));
        ASSERT_TRUE(settled(source.startAsync()));
        ASSERT_TRUE(inputs.waitForCount(30)) << "a second of frames at 30 Hz";
        // The order makes both sets final: stopping ends the input, waiting lets the queue finish
        // what it holds, and only then do the collectors disconnect. Disconnecting sooner would
        // lose results still in the queue.
        ASSERT_TRUE(settled(source.stopAsync()));
        executor.waitUntilCompleted();
        inputs.disconnect();
        outputs.disconnect();

        const auto in = inputs.frames();
        const auto out = outputs.frames();
        ASSERT_EQ(in.size(), inputs.count()) << "every input frame has its own timestamp pair";
        // With 31 frames in and 2 dropped, 29 must come out.
        EXPECT_EQ(out.size() + executor.droppedFrames(), in.size()) << "each frame processed or dropped";
        // With no output at all the comparison would have nothing to check.
        ASSERT_FALSE(out.empty());

        // The process id separates concurrent runs and the representation separates the two rows.
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("veltrano-executor-oracle-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(static_cast<int>(row.representation)));
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::ostringstream index;
        index << "[";
        int count = 0;
        for (const auto& [stamps, result] : out)
        {
            // Position cannot pair the frames: if the sixth input was dropped, the sixth output
            // belongs to the seventh input.
            const auto match = in.find(stamps);
            ASSERT_NE(match, in.end()) << "an output frame without its input frame";
            ASSERT_EQ(result->size(), 1u);
            const auto input = match->second->images().at(0);
            const auto output = result->images().at(0);
            ASSERT_EQ(output->descriptor().pixelType, PixelType::UByte);
            // The index below states type and size as constants, so each frame has to have them:
            // 160 x 120 x 3 = 57600 one-byte elements.
            ASSERT_EQ(output->descriptor().numElements(), 160u * 120u * 3u);
            const std::string name = "frame" + std::to_string(count);
            write(dir / (name + ".in"), *input);
            write(dir / (name + ".out"), *output);
            index << (count ? "," : "") << "{\"name\":\"" << name
                  << "\",\"dtype\":\"uint8\",\"width\":160,\"height\":120,\"slices\":1,\"channels\":3,"
                     "\"op\":\"mean\",\"scale\":0,\"offset\":0}";
            ++count;
        }
        index << "]";
        std::ofstream(dir / "index.json") << index.str();

        const auto [status, report] = Testing::runCommand(
            "/usr/bin/python3 " + Testing::sourcePath("tests/processing/filters_oracle.py") + " " + dir.string());
        EXPECT_EQ(status, 0) << report;
        // Requires the script to have compared as many frames as were written, not just to have
        // exited normally.
        EXPECT_NE(report.find(std::to_string(count) + " case(s), 0 mismatching"), std::string::npos) << report;
        if (status == 0)
            std::filesystem::remove_all(dir);
    }
}
