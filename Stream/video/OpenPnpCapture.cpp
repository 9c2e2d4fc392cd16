#include "Stream/video/OpenPnpCapture.h"

#include "Host/core/Log.h"

#include <mutex>

namespace Veltrano
{
    namespace
    {
        // Stands in for openpnp-capture where the library is not built in: no device, nothing opens, no frame.
        // Contexts are valid handles, so a stream is built and released as with the library.
        class AbsentOpenPnpCapture : public OpenPnpCapture
        {
        public:
            Context createContext() override
            {
                announce();
                return this;
            }
            void releaseContext(Context) override {}
            uint32_t deviceCount(Context) override
            {
                announce();
                return 0;
            }
            std::string deviceName(Context, uint32_t) override { return std::string(); }
            std::string deviceUniqueId(Context, uint32_t) override { return std::string(); }
            int32_t formatCount(Context, uint32_t) override { return -1; }
            bool formatInfo(Context, uint32_t, uint32_t, FormatInfo&) override { return false; }
            int32_t openStream(Context, uint32_t, uint32_t) override { return -1; }
            bool closeStream(Context, int32_t) override { return false; }
            uint32_t hasNewFrame(Context, int32_t) override { return 0; }
            int32_t captureFrame(Context, int32_t, void*, uint32_t) override { return -1; }

        private:
            void announce()
            {
                std::call_once(m_announced, [] {
                    VELTRANO_LOG(2, "", "openpnp-capture is not available; the OpenPNP back end lists no cameras");
                });
            }

            std::once_flag m_announced;
        };

        std::mutex g_instanceMutex;

        std::shared_ptr<OpenPnpCapture>& current()
        {
            static std::shared_ptr<OpenPnpCapture> capture = std::make_shared<AbsentOpenPnpCapture>();
            return capture;
        }
    } // namespace

    OpenPnpCapture::~OpenPnpCapture() = default;

    std::shared_ptr<OpenPnpCapture> OpenPnpCapture::instance()
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        return current();
    }

    void OpenPnpCapture::setInstance(std::shared_ptr<OpenPnpCapture> capture)
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        current() = capture ? std::move(capture) : std::make_shared<AbsentOpenPnpCapture>();
    }
} // namespace Veltrano
