// VideoCameraStreamOpenPnp: the camera stream of the "OpenPNP" back end. It binds the camera whose unique id is
// the device path, opens it in the format chosen with setFormat and delivers its frames, 8-bit RGB, from a
// capture thread of its own that polls the library slightly faster than the camera's nominal rate, pausing up
// to a millisecond between polls that find no frame. A camera that delivers nothing for 2 s (or ten frame
// intervals) is reported once per stall, as a warning with its name, and its return as an info line; the
// stream stays Running. It offers no camera settings and cannot pause. The capture thread runs while the
// stream is Starting or Running.
// Threads: open and close run on the stream's worker, the capture thread only between start and stop; the
// stream handle and the chosen position are atomic because setFormat reads them on the caller's thread.
// setFormat on an open camera waits for the stream to close and reopen, so it refuses (false, logged) on the
// stream's own worker and capture threads, where that wait could never end.
#pragma once

#include "Stream/video/OpenPnpCapture.h"
#include "Stream/video/VideoCameraStream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    class MemImage;

    class VideoCameraStreamOpenPnp : public VideoCameraStream
    {
    public:
        // The cameras the library lists now, each with its formats sorted (index = the library's format
        // number), through a temporary context of its own.
        static std::vector<VideoCameraDeviceInfo> enumerateDevices();

        // The time between two polls of the capture thread: 99.9 % of the frame interval, in whole
        // microseconds (truncated); 0 for a rate that is not positive (no deadline: the thread polls every
        // millisecond).
        static std::chrono::microseconds capturePeriod(double fps);

        // Binds the first camera whose unique id equals the path; an unknown path gives a stream bound to no
        // camera, which cannot open. No format is chosen yet.
        explicit VideoCameraStreamOpenPnp(const std::string& devicePath);

        // The base step, then the position is kept for the next open. An open camera is closed and reopened
        // (waiting each time) and the answer is the reopening's; the stream is then Open, also when it was
        // running.
        bool setFormat(size_t position) override;
        // Closes the stream, waiting, then releases the context.
        ~VideoCameraStreamOpenPnp() override;

        // 0 when no frame is waiting, 1 when one was captured into the image (its byte size is the buffer size),
        // -1 when capturing failed. Neither emits nor changes the stream.
        int readImage(MemImage* image);

        // Position of the bound camera in the library's enumeration; -1 when none matched.
        int32_t deviceIndex() const { return m_deviceIndex; }
        // Position in the sorted formats chosen by setFormat; -1 until one is chosen.
        int32_t formatPosition() const { return m_formatPosition.load(); }

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        // The body of the capture thread.
        virtual void captureThread();
        // No calls: frames come from the capture thread.
        NextCall doWork() override;

    private:
        // The capture loop proper; exceptions leave it.
        void capture();
        bool onOwnThread() const;

        std::unique_ptr<std::thread> m_captureThread;
        int32_t m_deviceIndex = -1;
        std::atomic<int32_t> m_formatPosition{-1};
        std::atomic<int32_t> m_streamId{-1};
        OpenPnpCapture::Context m_context = nullptr;

        std::shared_ptr<OpenPnpCapture> m_library;
        std::atomic<std::thread::id> m_captureThreadId{};
    };
} // namespace Veltrano
