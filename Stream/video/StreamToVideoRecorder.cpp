/*
 * Passes the images a stream emits on to a video file recorder. The constructor subscribes
 * onStreamData to the stream's signal, so frames can arrive before initialize has opened the file
 * and are then turned away by the ok() check. The mutex keeps initialize, finalize and setSkip
 * from running in the middle of a frame. The expected order is initialize, frames, finalize, then
 * failure and framesKept for the outcome.
 */
#include "Stream/video/StreamToVideoRecorder.h"

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/video/VideoFileRecorder.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/ImageStreamData.h"

namespace Veltrano
{
    namespace
    {
        const char* const category = "StreamToVideoRecorder";
    }

    StreamToVideoRecorder::StreamToVideoRecorder(ImageStream* stream)
        : m_stream(stream)
        , m_recorder(std::make_unique<FFmpegHelper::VideoFileRecorder>())
    {
        if (m_stream)
            m_connection = m_stream->signalStreamData.connect(
                [this](std::shared_ptr<const StreamData> data) { onStreamData(data); });
    }

    StreamToVideoRecorder::~StreamToVideoRecorder()
    {
        // A running intake is waited for; none starts afterwards.
        if (m_connection)
            m_connection->disconnect();
        // Released only after the disconnect, because a running intake still encodes through it.
        m_recorder.reset();
    }

    bool StreamToVideoRecorder::initialize(int width, int height, int fps, const std::string& format,
                                           const std::string& encoder,
                                           const std::vector<std::pair<std::string, std::string>>& options,
                                           const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<std::pair<std::string, std::string>> pairs = options;
        return m_recorder->initialize(width, height, fps, 1, format, encoder, pairs, path) == 0;
    }

    bool StreamToVideoRecorder::finalize()
    {
        LogOwner::Scope scope(m_logOwner);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock makes this wait for a frame being encoded, so the file is not ended halfway
        // through it.
        return m_recorder->finalize();
    }

    std::string StreamToVideoRecorder::failure()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recorder->failure();
    }

    long long StreamToVideoRecorder::framesKept()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recorder->framesKept();
    }

    void StreamToVideoRecorder::setSkip(int n)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_skip = n;
        // Starts the counter at the value that lets a frame through. With n = 3 it is 2, so the
        // next frame is recorded and sets it to 0; two frames then raise it to 2 and the third is
        // recorded.
        m_skipCounter = n - 1;
    }

    void StreamToVideoRecorder::clear()
    {
        m_recorder->clear();
    }

    bool StreamToVideoRecorder::ok() const
    {
        return m_recorder->ok();
    }

    void StreamToVideoRecorder::onStreamData(const std::shared_ptr<const StreamData>& data)
    {
        const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
        if (!frame)
        {
            VELTRANO_LOG(3, category, "Received non-image stream data");
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tested before the skip count, so frames that cannot be written do not use up a turn.
        if (!m_recorder->ok())
            return;
        if (m_skipCounter < m_skip - 1)
        {
            ++m_skipCounter;
            return;
        }
        m_skipCounter = 0;
        // The skip counts stream frames, not images: each 8-bit image here is encoded separately,
        // and a frame with none still uses its turn.
        for (const auto& image : frame->images())
        {
            const MemImage* mem = image ? image->mem() : nullptr;
            if (mem && mem->descriptor().pixelType == PixelType::UByte)
                m_recorder->encodeFrame(*mem);
            else
                VELTRANO_LOG(3, category, "Ignoring non-8bit image");
        }
    }
} // namespace Veltrano
