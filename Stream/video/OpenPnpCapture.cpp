#include "Stream/video/OpenPnpCapture.h"

#include "Host/core/Log.h"
#include "Stream/video/OpenPnpCaptureLibrary.h"

#include <cstdlib>
#include <mutex>

namespace Veltrano
{
    namespace
    {
        const char* const kNotAvailable = "openpnp-capture is not available; the OpenPNP back end lists no cameras";

        // Stands in for openpnp-capture where the library is not found: no device, nothing opens, no frame.
        // Contexts are valid handles, so a stream is built and released as with the library.
        class AbsentOpenPnpCapture : public OpenPnpCapture
        {
        public:
            Context createContext() override { return this; }
            void releaseContext(Context) override {}
            uint32_t deviceCount(Context) override { return 0; }
            std::string deviceName(Context, uint32_t) override { return std::string(); }
            std::string deviceUniqueId(Context, uint32_t) override { return std::string(); }
            int32_t formatCount(Context, uint32_t) override { return -1; }
            bool formatInfo(Context, uint32_t, uint32_t, FormatInfo&) override { return false; }
            int32_t openStream(Context, uint32_t, uint32_t) override { return -1; }
            bool closeStream(Context, int32_t) override { return false; }
            uint32_t hasNewFrame(Context, int32_t) override { return 0; }
            int32_t captureFrame(Context, int32_t, void*, uint32_t) override { return -1; }
        };

        // The library named by our environment variable, else the one the loader finds under the library's
        // file names. The first file that exists decides: a broken one is reported, not passed over for
        // another. Says in one line which it is.
        std::shared_ptr<OpenPnpCapture> loadLibrary()
        {
            const char* chosen = std::getenv(OpenPnpCaptureLibrary::kPathVariable);
            const bool named = chosen && *chosen;
            const std::string candidates[] = {named ? std::string(chosen) : std::string(),
                                              "libopenpnp-capture.so.0", "libopenpnp-capture.so"};
            for (const std::string& path : candidates)
            {
                if (path.empty())
                    continue;
                OpenPnpCaptureLibrary::Outcome outcome = OpenPnpCaptureLibrary::open(path);
                // A bare file name the loader does not find is not there; try the next one.
                if (outcome.failure == OpenPnpCaptureLibrary::Failure::NotLoaded && &path != &candidates[0])
                    continue;
                VELTRANO_LOG(outcome.library ? 2 : 3, "", OpenPnpCaptureLibrary::describeFailure(path, outcome));
                if (outcome.library)
                    return std::shared_ptr<OpenPnpCapture>(std::move(outcome.library));
                return std::make_shared<AbsentOpenPnpCapture>();
            }
            VELTRANO_LOG(2, "", kNotAvailable);
            return std::make_shared<AbsentOpenPnpCapture>();
        }

        std::mutex g_instanceMutex;
        // Guarded by g_instanceMutex.
        std::shared_ptr<OpenPnpCapture> g_replacement;

        // Loaded on first use, once per process.
        const std::shared_ptr<OpenPnpCapture>& loaded()
        {
            static const std::shared_ptr<OpenPnpCapture> library = loadLibrary();
            return library;
        }
    } // namespace

    OpenPnpCapture::~OpenPnpCapture() = default;

    std::shared_ptr<OpenPnpCapture> OpenPnpCapture::instance()
    {
        {
            std::lock_guard<std::mutex> lock(g_instanceMutex);
            if (g_replacement)
                return g_replacement;
        }
        return loaded();
    }

    void OpenPnpCapture::setInstance(std::shared_ptr<OpenPnpCapture> capture)
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        g_replacement = std::move(capture);
    }
} // namespace Veltrano
