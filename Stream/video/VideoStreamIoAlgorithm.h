// VideoStreamIoAlgorithm: the IO algorithm that turns a video file (file mode) or a camera (device mode) into an
// open, running image stream for the host's data model. In device mode it finds the camera by its device path
// among the camera back ends that list devices, and picks one of the camera's formats from the requested
// position, or from the requested width, height, rate and pixel format code. The algorithm holds at most one
// stream: configure replaces it, compute makes one only when none is held, takeOutput gives it away.
// Threads: one thread drives it (the GUI thread under the IO controller). compute waits on the stream's
// futures, so it must never run on that stream's own worker.
#pragma once

#include "Host/algorithm/IoAlgorithm.h"
#include "Stream/video/VideoCameraStream.h"

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class Algorithm;
    class DataList;
    class ImageStream;
    class Properties;
    class VideoFileStream;

    class VideoStreamIoAlgorithm : public IoAlgorithm
    {
    public:
        enum StreamingMode : int
        {
            File = 0,
            Device = 1,
        };

        // An empty list only; creates a device-mode algorithm.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        explicit VideoStreamIoAlgorithm(StreamingMode mode);
        // A stream never taken is destroyed here; its own destructor closes it.
        ~VideoStreamIoAlgorithm() override;

        // Without "mode" only the base's keys apply. "mode" 0 takes the file from "filename" (else
        // "displayString") into the location; "mode" 1 takes "devicePath" and chooses the camera's format from
        // "formatIdx", or from "width", "height", "fps" and "codec". Any other mode is logged and changes
        // nothing. Either valid mode replaces the held stream. Null does nothing.
        void configure(const Properties* record) override;
        // "location" (when set), "mode"; file mode "filename"; device mode "backend" (listing the registered
        // back ends as its values), "displayString", "devicePath" and the format in use. Null does nothing.
        void configuration(Properties* record) const override;
        // What configuration() writes in either mode, and what configure() reads besides: the format's position
        // ("formatIdx"), frame rate and codec.
        void declaration(Properties* schema) const override;

        // Opens and starts the held stream, or a new one (file mode: the location, named after the file; device
        // mode: the device path on the back end named by "backend"), waiting on each. Status 0 when the stream
        // runs; otherwise the stream is destroyed, "Could not open video stream" logged and the status 1.
        void compute() override;
        // The stream, now the caller's; empty when none is held. The algorithm forgets it.
        OwningDataList takeOutput() override;

        // "avi", "mkv", "mov", "mp4", "wmv", "ogv", "gif".
        std::vector<std::string> supportedFileExtensions() const override;

        StreamingMode mode() const { return m_mode; }
        const std::string& devicePath() const { return m_devicePath; }
        const std::string& backend() const { return m_backend; }
        // The format chosen at the last configure that found a camera; the defaults before.
        const VideoCameraStream::VideoStreamFrameFormat& format() const { return m_format; }
        // The held stream; null when none.
        ImageStream* stream() const { return m_stream.get(); }

        // The camera with this unique id, opened by the first back end (of those listing devices, in the
        // registry's order) that lists it; null when none does.
        static std::unique_ptr<VideoCameraStream> createCameraStream(const std::string& devicePath);
        // The devices of every back end that lists any, back end by back end in the registry's order.
        static std::vector<VideoCameraStream::VideoCameraDeviceInfo> enumerateCameraStreams();

    private:
        // Destroys the held stream and forgets both views of it.
        void discardStream();
        // The position in the held camera's sorted format list that the record asks for. False, logged, when a
        // width is requested of a camera without formats; the caller then discards the camera.
        bool chooseFormat(const Properties& record, size_t& position);

        std::unique_ptr<ImageStream> m_stream;
        // The same stream seen as a file or a camera stream; at most one is set, and only by configure.
        VideoFileStream* m_fileStream = nullptr;
        VideoCameraStream* m_cameraStream = nullptr;
        StreamingMode m_mode;
        std::string m_devicePath;
        std::string m_backend;
        VideoCameraStream::VideoStreamFrameFormat m_format;
    };

    // The variant that the host registers for one mode: file (0) or device (1).
    template <VideoStreamIoAlgorithm::StreamingMode M> class VideoStreamIoAlgorithmHelper : public VideoStreamIoAlgorithm
    {
    public:
        // File mode: an empty list. Device mode: an empty list while at least one camera back end is
        // registered (devices or not).
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        VideoStreamIoAlgorithmHelper() : VideoStreamIoAlgorithm(M) {}

        // File mode: the video file extensions; device mode: none.
        std::vector<std::string> supportedFileExtensions() const override;
    };

    extern template class VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::File>;
    extern template class VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::Device>;
} // namespace Veltrano
