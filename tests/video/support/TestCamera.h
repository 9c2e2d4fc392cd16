// The test camera back end "Test": scripted devices and a camera stream that draws its frames itself, with
// the four camera settings and a configuration the settings inspector can edit. Registered only by test
// programs (registerTestCameraBackend), never by the library or the host application.
//
// Frames are 8-bit RGB at the chosen format's size and at the frame-rate setting's rate (the format's rate
// when the format was chosen). Each shows the frame counter as 16 black (0) or white (1) blocks of 32 x 32
// pixels, bit i at block column i % 4, block row i / 4, clipped to the frame; the device time is the frame
// index. The arrival time is now, or, with setArrivalInterval, the first frame's arrival plus index x interval,
// so that a rate meter reads an exact rate. A set region of interest crops the frames.
//
// Settings: Framerate 1-120, Gain 0-10, Exposure 0.1-100, RegionOfInterest with increments 2, 2, 4, 4, at least
// 16 x 16 and inside the frame. set() answers false out of range and changes nothing then.
// Configuration: "gain", "exposure" and the sub-record "Roi" {x, y, w, h}. tryApplySettings clamps each given
// value into range, applies it and answers the applied values; forceApplySettings applies the given values that
// are in range and answers the whole configuration. Every change emits signalParametersChanged on the caller's
// thread; every settings call is recorded (calls()).
#pragma once

#include "Host/config/Properties.h"
#include "Stream/video/VideoCameraStream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano::Testing
{
    using Format = VideoCameraStream::VideoStreamFrameFormat;
    using Device = VideoCameraStream::VideoCameraDeviceInfo;

    // A format with the given values; bitsPerPixel 24, fourcc "RGB3".
    Format makeFormat(int32_t index, uint64_t width, uint64_t height, double fps);

    // The scripted device list of the "Test" back end (formats as given, unsorted); replaced by each call.
    void setTestCameraDevices(std::vector<Device> devices);
    // Registers "Test" with the process-wide registry (once per process; later calls only change nothing).
    // Its enumerate answers the scripted devices with sorted formats; its create a TestCameraStream.
    bool registerTestCameraBackend();

    class TestCameraStream : public VideoCameraStream
    {
    public:
        struct Call
        {
            std::string operation;  // "tryApplySettings", "forceApplySettings", "configuration", "getSettings"
            Properties record;      // the record given (configuration: the one written)
            std::string name;       // getSettings: the setting's name
        };

        // Binds the scripted device whose unique id is the path (none when no device has it).
        explicit TestCameraStream(const std::string& devicePath);
        // Binds the given device (its formats are sorted).
        explicit TestCameraStream(Device device);
        ~TestCameraStream() override;

        bool setFormat(size_t position) override;
        Properties tryApplySettings(const Properties* settings) override;
        Properties forceApplySettings(const Properties* settings) override;
        std::any getSettings(const std::string& name) override;
        void configuration(Properties* record) const override;

        // From then on, arrival times step by the interval from the first frame's.
        void setArrivalInterval(std::chrono::microseconds interval);
        std::vector<Call> calls() const;
        void clearCalls();
        int64_t framesEmitted() const { return m_framesEmitted.load(); }

        // The frame a capture of this size would draw for a counter (before cropping).
        static std::vector<uint8_t> drawFrame(uint64_t counter, uint64_t width, uint64_t height);

        class Settings;

    protected:
        bool openImpl() override;
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        NextCall doWork() override;

    private:
        void captureLoop();
        void record(Call call) const;
        void changed();

        std::unique_ptr<Settings> m_settings;
        std::atomic<int32_t> m_formatPosition{-1};
        std::unique_ptr<std::thread> m_captureThread;
        std::atomic<int64_t> m_framesEmitted{0};
        std::atomic<int64_t> m_arrivalIntervalUs{0};

        mutable std::mutex m_callsMutex;
        mutable std::vector<Call> m_calls;
    };
} // namespace Veltrano::Testing
