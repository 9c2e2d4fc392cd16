// Test support for the video file stream tests: testsrc files written by the ffmpeg CLI, their references (the
// CLI's own rgb24 decode), and a recorder of the frames and state changes a stream emits, with bounded waits.
#pragma once

#include "Host/image/MemImage.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/video/VideoFileStream.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    // Writes `frames` frames of testsrc at width x height and `fps` with the encoder into path; extra arguments
    // go before the output. libx264 files are yuv420p.
    inline bool makeTestsrcFile(const std::string& path, const std::string& encoder, int frames, int width = 320,
                                int height = 240, int fps = 25, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                         "-f", "lavfi", "-i",
                                         "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                             ":rate=" + std::to_string(fps),
                                         "-frames:v", std::to_string(frames), "-c:v", encoder};
        if (encoder == "libx264")
            argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(path);
        const ToolResult result = runTool(argv);
        return result.status == 0;
    }

    // The packed RGB pixels of a frame's first image; empty when it has none in memory.
    inline std::vector<uint8_t> pixelsOf(const ImageStreamData& frame)
    {
        const ImageStreamData::Images images = frame.images();
        if (images.empty() || !images.front()->mem())
            return {};
        return rgbOf(*images.front()->mem());
    }

    // The index of the reference frame closest to the pixels (mean absolute difference), and that difference.
    inline std::pair<int, double> closestReference(const std::vector<uint8_t>& pixels,
                                                   const std::vector<std::vector<uint8_t>>& references)
    {
        std::pair<int, double> best{-1, 1e9};
        for (size_t i = 0; i < references.size(); ++i)
        {
            if (references[i].size() != pixels.size())
                continue;
            const double mad = meanAbsoluteDifference(pixels.data(), references[i].data(), pixels.size());
            if (mad < best.second)
                best = {static_cast<int>(i), mad};
        }
        return best;
    }

    // Records every frame and state change of a stream, on the emitting threads. Waits are bounded.
    class StreamRecorder
    {
    public:
        struct Frame
        {
            uint64_t device = 0;
            int width = 0;
            int height = 0;
            int channels = 0;
            std::vector<uint8_t> pixels;
            std::chrono::steady_clock::time_point emitted;
            std::thread::id thread;
        };

        explicit StreamRecorder(VideoFileStream& stream, bool keepPixels = true) : m_stream(stream)
        {
            m_frameConnection = stream.signalStreamData.connect([this, keepPixels](std::shared_ptr<const StreamData> d) {
                const auto now = std::chrono::steady_clock::now();
                Frame frame;
                frame.emitted = now;
                frame.thread = std::this_thread::get_id();
                frame.device = d->timestampDevice();
                if (const auto* image = dynamic_cast<const ImageStreamData*>(d.get()))
                {
                    const ImageStreamData::Images images = image->images();
                    if (!images.empty())
                    {
                        frame.width = images.front()->descriptor().width;
                        frame.height = images.front()->descriptor().height;
                        frame.channels = images.front()->descriptor().channels;
                    }
                    if (keepPixels)
                        frame.pixels = pixelsOf(*image);
                }
                std::function<void(const Frame&)> hook;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_frames.push_back(frame);
                    hook = m_hook;
                }
                m_changed.notify_all();
                if (hook)
                    hook(frame);
            });
            m_stateConnection = stream.signalStateChanged.connect([this](Stream::StateChange change) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_states.push_back(change.newState);
                }
                m_changed.notify_all();
            });
        }

        ~StreamRecorder()
        {
            m_stream.signalStreamData.disconnect(m_frameConnection.get());
            m_stream.signalStateChanged.disconnect(m_stateConnection.get());
        }

        // Called on the emitting thread after each frame is recorded.
        void setHook(std::function<void(const Frame&)> hook)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hook = std::move(hook);
        }

        std::vector<Frame> frames() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_frames;
        }

        size_t frameCount() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_frames.size();
        }

        void clear()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.clear();
            m_states.clear();
        }

        bool waitForFrames(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30))
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return m_frames.size() >= count; });
        }

        // Waits until the stream announced `state` after having been Running (since the last clear()).
        bool waitForStateAfterRunning(Stream::State state, std::chrono::milliseconds bound = std::chrono::seconds(30))
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] {
                bool running = false;
                for (Stream::State s : m_states)
                {
                    if (s == Stream::Running)
                        running = true;
                    else if (running && s == state)
                        return true;
                }
                return false;
            });
        }

    private:
        VideoFileStream& m_stream;
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<Frame> m_frames;
        std::vector<Stream::State> m_states;
        std::function<void(const Frame&)> m_hook;
        std::shared_ptr<SignalConnection> m_frameConnection;
        std::shared_ptr<SignalConnection> m_stateConnection;
    };

    // The answer of a stream operation, waited for at most `bound`; false when it did not come.
    inline bool answered(std::shared_future<bool> future, std::chrono::milliseconds bound = std::chrono::seconds(30))
    {
        return future.wait_for(bound) == std::future_status::ready && future.get();
    }
} // namespace Veltrano::Testing
