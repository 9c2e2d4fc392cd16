#include "Stream/video/VideoCameraStreamOpenPnp.h"

#include "Host/core/Log.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Stream/core/DeliveryWatch.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/SharedImageRingBuffer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace Veltrano
{
    namespace
    {
        const char* const kName = "OpenPNP Video Camera";
        // Images the capture thread keeps for reuse; frames still held elsewhere beyond these are let go by
        // the pool and new images taken.
        constexpr size_t kPooledFrames = 4;
        // The longest pause between two polls that find no frame: short beside a frame interval, so that a
        // frame is taken soon after it falls due, and long enough that a camera delivering nothing costs next
        // to no processor.
        constexpr std::chrono::microseconds kLongestIdlePause{1000};
        using Clock = std::chrono::steady_clock;

        // The pause before the next poll when none is waiting: at most an eighth of the poll period, so that
        // a fast camera still loses no frame to it.
        std::chrono::nanoseconds idlePause(std::chrono::nanoseconds period)
        {
            const std::chrono::nanoseconds longest = kLongestIdlePause;
            return period.count() > 0 ? std::min(longest, period / 8) : longest;
        }

        std::string fourccText(uint32_t code)
        {
            std::string text(4, '\0');
            for (int i = 0; i < 4; ++i)
                text[static_cast<size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFFu);
            return text;
        }

        std::vector<VideoCameraStream::VideoCameraDeviceInfo> enumerateWith(OpenPnpCapture& library)
        {
            std::vector<VideoCameraStream::VideoCameraDeviceInfo> devices;
            OpenPnpCapture::Context context = library.createContext();
            const uint32_t count = library.deviceCount(context);
            for (uint32_t i = 0; i < count; ++i)
            {
                VideoCameraStream::VideoCameraDeviceInfo device;
                device.name = library.deviceName(context, i);
                device.uniqueId = library.deviceUniqueId(context, i);
                const int32_t formats = library.formatCount(context, i);
                for (int32_t j = 0; j < formats; ++j)
                {
                    OpenPnpCapture::FormatInfo info;
                    if (!library.formatInfo(context, i, static_cast<uint32_t>(j), info))
                        continue;
                    VideoCameraStream::VideoStreamFrameFormat format;
                    format.index = j;
                    format.width = info.width;
                    format.height = info.height;
                    format.fps = static_cast<double>(info.fps);
                    format.bitsPerPixel = info.bpp;
                    format.fourcc = fourccText(info.fourcc);
                    device.formats.push_back(format);
                }
                device.sortResolutions();
                devices.push_back(std::move(device));
            }
            library.releaseContext(context);
            return devices;
        }
    } // namespace

    std::vector<VideoCameraStream::VideoCameraDeviceInfo> VideoCameraStreamOpenPnp::enumerateDevices()
    {
        return enumerateWith(*OpenPnpCapture::instance());
    }

    std::chrono::microseconds VideoCameraStreamOpenPnp::capturePeriod(double fps)
    {
        if (!(fps > 0.0))
            return std::chrono::microseconds(0);
        // 999000 / fps rather than 0.999 / fps * 1e6: the exact quotients (33300 at 30) stay exact.
        return std::chrono::microseconds(static_cast<int64_t>(std::floor(999000.0 / fps)));
    }

    VideoCameraStreamOpenPnp::VideoCameraStreamOpenPnp(const std::string& devicePath)
        : ImageStream(kName), VideoCameraStream(kName), m_library(OpenPnpCapture::instance())
    {
        m_context = m_library->createContext();
        const std::vector<VideoCameraDeviceInfo> devices = enumerateWith(*m_library);
        for (size_t i = 0; i < devices.size(); ++i)
        {
            if (devices[i].uniqueId == devicePath)
            {
                m_deviceInfo = devices[i];
                m_deviceIndex = static_cast<int32_t>(i);
                break;
            }
        }
    }

    VideoCameraStreamOpenPnp::~VideoCameraStreamOpenPnp()
    {
        closeAsync().wait();
        m_library->releaseContext(m_context);
    }

    bool VideoCameraStreamOpenPnp::onOwnThread() const
    {
        return onWorkerThread() || std::this_thread::get_id() == m_captureThreadId.load();
    }

    bool VideoCameraStreamOpenPnp::setFormat(size_t position)
    {
        if (m_streamId.load() >= 0 && onOwnThread())
        {
            VELTRANO_LOG(4, "", "setFormat cannot wait for the stream on its own thread");
            return false;
        }
        if (!VideoCameraStream::setFormat(position))
            return false;
        m_formatPosition = static_cast<int32_t>(position);
        if (m_streamId.load() < 0)
            return true;
        closeAsync().wait();
        return openAsync().get();
    }

    int VideoCameraStreamOpenPnp::readImage(MemImage* image)
    {
        if (!image)
            return -1;
        const int32_t stream = m_streamId.load();
        if (!m_library->hasNewFrame(m_context, stream))
            return 0;
        const size_t bytes = image->storageSize();
        if (m_library->captureFrame(m_context, stream, image->rawPointer(), static_cast<uint32_t>(bytes)) != 0)
            return -1;
        return 1;
    }

    bool VideoCameraStreamOpenPnp::openImpl()
    {
        const int32_t position = m_formatPosition.load();
        if (m_deviceIndex < 0 || position < 0 || static_cast<size_t>(position) >= m_deviceInfo.formats.size())
            return false;
        const int32_t format = m_deviceInfo.formats[static_cast<size_t>(position)].index;
        m_streamId = m_library->openStream(m_context, static_cast<uint32_t>(m_deviceIndex),
                                           static_cast<uint32_t>(format));
        return m_streamId.load() >= 0;
    }

    bool VideoCameraStreamOpenPnp::closeImpl()
    {
        m_library->closeStream(m_context, m_streamId.load());
        m_streamId = -1;
        return true;
    }

    bool VideoCameraStreamOpenPnp::startImpl()
    {
        m_captureThread = std::make_unique<std::thread>([this] { captureThread(); });
        return true;
    }

    bool VideoCameraStreamOpenPnp::stopImpl()
    {
        if (!m_context)
            return false;
        if (m_captureThread)
        {
            m_captureThread->join();
            m_captureThread.reset();
        }
        m_captureThreadId = std::thread::id();
        return true;
    }

    Stream::NextCall VideoCameraStreamOpenPnp::doWork()
    {
        return std::nullopt;
    }

    void VideoCameraStreamOpenPnp::captureThread()
    {
        m_captureThreadId = std::this_thread::get_id();
        try
        {
            capture();
            return;
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, "", e.what());
        }
        catch (...)
        {
        }
        VELTRANO_LOG(4, "", "Aborting video stream");
        signalStreamEnded.emitSignal();
    }

    void VideoCameraStreamOpenPnp::capture()
    {
        const VideoStreamFrameFormat format = formatCopy();
        if (format.width == 0)
            return;
        const ImageDescriptor descriptor(PixelType::UByte, static_cast<int>(format.width),
                                         static_cast<int>(format.height), 1, 3);
        // Frames are captured straight into pooled images and handed over without a copy of their pixels. An
        // image is captured into again only once every frame and consumer that held it has let go of it, so a
        // consumer that keeps frames costs memory (new images), never the pixels it keeps. A new image is not
        // cleared: a capture writes every byte, and a failed one ends the thread without handing it on.
        SharedImageRingBuffer pool;
        pool.setMaxSize(kPooledFrames);
        std::shared_ptr<SharedImage> target;
        auto takeTarget = [&] {
            if (target)
                return;
            using NewMemory = SharedImageRingBuffer::NewMemory;
            target = pool.getBuffer(descriptor, Image::MEMORY, NewMemory::Uninitialised).first;
            if (!target || !target->mem())
                throw std::runtime_error("Cannot allocate a frame of " + std::to_string(format.width) + "x" +
                                         std::to_string(format.height) + " pixels");
        };
        const std::chrono::nanoseconds period = capturePeriod(format.fps);
        const std::chrono::nanoseconds pause = idlePause(period);
        Clock::time_point deadline = Clock::now();
        const std::string camera = m_deviceInfo.name.empty() ? m_deviceInfo.uniqueId : m_deviceInfo.name;
        DeliveryWatch stall("", "Camera \"" + camera + "\"", "frame", deadline,
                            format.fps > 0.0 ? std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(1.0 / format.fps))
                                             : Clock::duration::zero());

        // Starting counts: the state becomes Running only after startImpl has returned, and this thread may
        // look before that.
        auto running = [this] {
            const State state = currentState();
            return state == Starting || state == Running;
        };
        while (running())
        {
            takeTarget();
            int read = 0;
            if (period.count() > 0)
            {
                if (deadline > Clock::now())
                    std::this_thread::sleep_until(deadline);
                read = readImage(target->mem());
                if (read == 0)
                {
                    const Clock::time_point now = Clock::now();
                    if (now >= deadline + period)
                        deadline += period;
                    stall.check(now);
                    std::this_thread::sleep_for(pause);
                    continue;
                }
            }
            else
            {
                // No nominal rate, so no deadline: poll every pause and take each frame as it comes.
                read = readImage(target->mem());
                if (read == 0)
                {
                    stall.check(Clock::now());
                    std::this_thread::sleep_for(pause);
                    continue;
                }
            }
            if (read < 0)
            {
                VELTRANO_LOG(1, "", "Failed to read frames from video stream, leaving capture thread now.");
                signalStreamEnded.emitSignal();
                return;
            }
            stall.delivered(Clock::now());
            auto frame = std::make_shared<ImageStreamData>(this, target);
            target.reset();
            frame->setTimestampDevice(0);
            frame->setTimestampArrival(
                std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
            signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
            deadline += period;
        }
    }
} // namespace Veltrano
