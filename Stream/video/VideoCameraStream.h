// VideoCameraStream: the base of every camera image stream. It holds the bound device with its formats, the
// format in use, a frame-rate meter of its own for the description, and the camera-settings interface that the
// settings inspector and the live streaming server steer any camera through. Concrete cameras supply the
// lifecycle (open, close, start, stop, doWork) and construct the virtual ImageStream part themselves, with the
// same name they hand this base.
// Threads: the device description never changes after construction. The format changes only through
// setFormat; describe() and capture threads read it under its lock (formatCopy), while format() is for the
// thread that sets it. The meter locks itself and is fed on whatever thread emits the frames.
#pragma once

#include "Host/config/Properties.h"
#include "Host/core/NotCopyable.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/StreamFps.h"
#include "Stream/video/VideoStreamSettings.h"

#include <any>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace Veltrano
{
    class VideoCameraStream : public virtual ImageStream, public Utils::NotCopyable
    {
    public:
        // One format a device delivers.
        struct VideoStreamFrameFormat
        {
            // The back end's own number of the format (OpenPNP: the format number the library opens); not its
            // position in the sorted list.
            int32_t index = 0;
            uint64_t width = 0;
            uint64_t height = 0;
            double fps = 0.0;
            int64_t bitsPerPixel = 24;
            // Exactly four characters once a back end filled it.
            std::string fourcc;
        };

        // One device of a back end.
        struct VideoCameraDeviceInfo
        {
            std::string name;
            // The device path that openDevice takes.
            std::string uniqueId;
            std::vector<VideoStreamFrameFormat> formats;

            // Largest first: by width, then height, then frame rate, each descending. Not stable: formats
            // equal in all three keys end in no defined order. Every entry keeps its index.
            void sortResolutions();
        };

        // The name is the stream's data name; the concrete class hands ImageStream the same one.
        explicit VideoCameraStream(const std::string& name);

        // The bound device; empty when none is bound. Fixed at construction, so any thread may read it.
        const VideoCameraDeviceInfo& deviceInfo() const { return m_deviceInfo; }
        // The format in use. Unsynchronised: read it on the thread that calls setFormat.
        const VideoStreamFrameFormat& format() const { return m_format; }

        // Chooses the format at a position of the sorted format list (not a format index). False, and no
        // change, for a position at or beyond its end.
        virtual bool setFormat(size_t position);
        // "Video Stream" unless Running; then the resolution, the nominal rate and, when the measured rate is
        // off by 1 or more, the measured one.
        std::string describe() const override;
        // A camera cannot be reset: false.
        bool reset() override;
        // Ask the camera to apply a record in the form of its configuration and answer a record for the
        // caller. Which values a camera clamps or refuses, and what the answer holds, is the camera's; the base
        // ignores the request and answers an empty record.
        virtual Properties tryApplySettings(const Properties* settings);
        virtual Properties forceApplySettings(const Properties* settings);
        // Empty, or a pointer to the camera's own setting object: "Framerate" a VideoStreamSettings::Framerate*,
        // "Gain" a Gain*, "Exposure" an Exposure*, "RegionOfInterest" a RegionOfInterest*. Empty in the base.
        virtual std::any getSettings(const std::string& name);
        ~VideoCameraStream() override;

        // The camera's setting object of interface T, or null when it has none. An answer of another type
        // throws std::bad_any_cast.
        template <typename T> T* settings()
        {
            std::any answer = getSettings(settingName<T>());
            if (!answer.has_value())
                return nullptr;
            return std::any_cast<T*>(answer);
        }

        // The name getSettings knows the interface T by.
        template <typename T> static std::string settingName()
        {
            using namespace VideoStreamSettings;
            if constexpr (std::is_same_v<T, Framerate>)
                return "Framerate";
            else if constexpr (std::is_same_v<T, Gain>)
                return "Gain";
            else if constexpr (std::is_same_v<T, Exposure>)
                return "Exposure";
            else if constexpr (std::is_same_v<T, RegionOfInterest>)
                return "RegionOfInterest";
            else
                static_assert(sizeof(T) == 0, "not a camera setting interface");
        }

        // The frame rate the camera's own meter measured (0 until it measured one).
        double measuredFps() const { return m_fpsMeter.fps(); }

    protected:
        // A copy of the format in use, taken under its lock: for capture threads and other readers that do not
        // call setFormat.
        VideoStreamFrameFormat formatCopy() const;

        // Filled by the concrete camera at construction and not changed afterwards.
        VideoCameraDeviceInfo m_deviceInfo;
        // Written only by setFormat, under m_formatMutex.
        VideoStreamFrameFormat m_format;
        // 60 frames, updated every 2 s, one decimal; read by describe() and measuredFps().
        mutable StreamFps m_fpsMeter;

    private:
        mutable std::mutex m_formatMutex;
    };
} // namespace Veltrano
