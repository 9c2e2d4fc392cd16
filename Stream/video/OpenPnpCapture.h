// OpenPnpCapture: the eleven calls the OpenPNP camera stream makes of the openpnp-capture library, behind an
// interface of our own so that the stream can run on a scripted camera. One instance serves the process: the
// library loaded at run time (OpenPnpCaptureLibrary) when a complete one is found, otherwise the "library
// absent" one, which lists no camera and opens none. Implementations must allow calls from several threads
// (enumeration on the GUI thread, capture threads of several streams).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Veltrano
{
    class OpenPnpCapture
    {
    public:
        // A library context; opaque.
        using Context = void*;

        // What the library reports of one format.
        struct FormatInfo
        {
            uint32_t width = 0;
            uint32_t height = 0;
            // Four characters in memory order, lowest byte first.
            uint32_t fourcc = 0;
            uint32_t fps = 0;
            uint32_t bpp = 0;
        };

        virtual ~OpenPnpCapture();

        virtual Context createContext() = 0;
        virtual void releaseContext(Context context) = 0;
        virtual uint32_t deviceCount(Context context) = 0;
        virtual std::string deviceName(Context context, uint32_t device) = 0;
        virtual std::string deviceUniqueId(Context context, uint32_t device) = 0;
        // Negative when the device is unknown.
        virtual int32_t formatCount(Context context, uint32_t device) = 0;
        // False when the device or format is unknown.
        virtual bool formatInfo(Context context, uint32_t device, uint32_t format, FormatInfo& info) = 0;
        // A stream handle, negative on failure.
        virtual int32_t openStream(Context context, uint32_t device, uint32_t format) = 0;
        virtual bool closeStream(Context context, int32_t stream) = 0;
        // Non-zero while a frame is waiting.
        virtual uint32_t hasNewFrame(Context context, int32_t stream) = 0;
        // Fills an RGB buffer of the given byte size with the waiting frame; 0 on success.
        virtual int32_t captureFrame(Context context, int32_t stream, void* buffer, uint32_t bytes) = 0;

        // The process-wide instance. Streams take it when they are built and keep it. The first call looks for
        // the library (the file named by $VELTRANO_OPENPNP_LIBRARY, else libopenpnp-capture.so.0, else
        // libopenpnp-capture.so through the loader's search) and logs one line saying what it found; any thread.
        static std::shared_ptr<OpenPnpCapture> instance();
        // Puts another instance in place of the process-wide one; null restores the one found at start. For
        // tests.
        static void setInstance(std::shared_ptr<OpenPnpCapture> capture);
    };
} // namespace Veltrano
