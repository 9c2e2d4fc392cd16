// OpenPnpCaptureLibrary: OpenPnpCapture on the real openpnp-capture library, loaded at run time (dlopen) so
// that the plug-in neither needs the library to build nor to run. The eleven calls are taken from the loaded
// file; a library that lacks any of them is not used. The library's own log messages, where it offers a log
// hook, go to our log (category "openpnp-capture") instead of its stdout.
// Calls may come from any thread, as the library allows: one context per stream, a temporary one per
// enumeration. The loaded file stays loaded while the object lives.
#pragma once

#include "Stream/video/OpenPnpCapture.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Veltrano
{
    class OpenPnpCaptureLibrary : public OpenPnpCapture
    {
    public:
        // The environment variable that names the library file to use before the loader's search.
        static constexpr const char* kPathVariable = "VELTRANO_OPENPNP_LIBRARY";

        // Why a file gave no library.
        enum class Failure
        {
            None,
            NotLoaded,    // dlopen refused it: absent, not a shared library, wrong architecture...
            MissingCall,  // it loaded but lacks one of the eleven calls
        };

        struct Outcome
        {
            std::unique_ptr<OpenPnpCaptureLibrary> library;  // null on failure
            Failure failure = Failure::None;
            // The loader's text (NotLoaded) or the name of the first missing call (MissingCall).
            std::string detail;
        };

        // Loads `path` (a path, or a bare file name that the loader searches for) and takes its calls. On
        // failure the file is unloaded again and nothing was called in it.
        static Outcome open(const std::string& path);
        // One line for a failed outcome: the file, the reason and that the OpenPNP back end lists no cameras.
        static std::string describeFailure(const std::string& path, const Outcome& outcome);

        ~OpenPnpCaptureLibrary() override;

        // The path the library was opened with.
        const std::string& path() const { return m_path; }

        Context createContext() override;
        void releaseContext(Context context) override;
        uint32_t deviceCount(Context context) override;
        // A null name from the library gives an empty string.
        std::string deviceName(Context context, uint32_t device) override;
        std::string deviceUniqueId(Context context, uint32_t device) override;
        int32_t formatCount(Context context, uint32_t device) override;
        bool formatInfo(Context context, uint32_t device, uint32_t format, FormatInfo& info) override;
        // Remembers the stream's frame size (width x height x 3 of its format) for captureFrame.
        int32_t openStream(Context context, uint32_t device, uint32_t format) override;
        bool closeStream(Context context, int32_t stream) override;
        uint32_t hasNewFrame(Context context, int32_t stream) override;
        // Hands the buffer to the library only when `bytes` is exactly the stream's frame size; otherwise (or
        // for a stream not opened through this object) fails without calling it.
        int32_t captureFrame(Context context, int32_t stream, void* buffer, uint32_t bytes) override;

    private:
        struct Calls;

        OpenPnpCaptureLibrary(std::string path, void* handle, std::unique_ptr<Calls> calls);

        std::string m_path;
        void* m_handle = nullptr;
        std::unique_ptr<Calls> m_calls;

        // The frame size of each open stream; guarded by m_streamsMutex (streams open and close on their
        // workers while other streams capture).
        std::mutex m_streamsMutex;
        std::map<std::pair<Context, int32_t>, uint64_t> m_frameBytes;
    };
} // namespace Veltrano
