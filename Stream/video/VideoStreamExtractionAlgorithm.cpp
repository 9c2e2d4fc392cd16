#include "Stream/video/VideoStreamExtractionAlgorithm.h"

#include "Host/core/Log.h"
#include "Host/data/DataList.h"
#include "Host/data/Selection.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/gui/ImageStreamCache.h"
#include "Stream/gui/StreamSharedImageSet.h"
#include "Stream/video/VideoFileStream.h"

#include <limits>
#include <string>

namespace Veltrano
{
    bool VideoStreamExtractionAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        auto* stream = dynamic_cast<VideoFileStream*>(data[0]);
        if (!stream)
            return false;
        if (out)
            *out = new VideoStreamExtractionAlgorithm(stream);
        return true;
    }

    VideoStreamExtractionAlgorithm::VideoStreamExtractionAlgorithm(VideoFileStream* stream) : m_stream(stream)
    {
        // Frame numbers (-1 for a video without frames) and a step that is never negative.
        const int most = std::numeric_limits<int>::max();
        p_startFrame.setRange(-1, most);
        p_endFrame.setRange(-1, most);
        p_skip.setRange(0, most);
        if (m_stream)
            setSelection(m_stream->selection());
    }

    VideoStreamExtractionAlgorithm::~VideoStreamExtractionAlgorithm() = default;

    void VideoStreamExtractionAlgorithm::setSelection(const Selection& selection)
    {
        p_startFrame = selection.firstSelected();
        p_endFrame = selection.range() - 1;
        p_skip = selection.skip();
    }

    uint64_t VideoStreamExtractionAlgorithm::estimateMemoryRequirement() const
    {
        if (m_stream)
        {
            // The bytes of one extracted frame: the cached frame's when it has the video's size; otherwise, before
            // the first frame was shown (or after a frame of another size), the stream's own frame format, which
            // is what extraction produces. The cache's placeholder says nothing about the frames.
            uint64_t frameBytes = m_stream->frameDescriptor().byteSize();
            const StreamSharedImageSet cached = ImageStreamCache::ref().image(m_stream);
            const SharedImage* image = cached ? cached->get(-1) : nullptr;
            const auto video = m_stream->descriptor();
            if (image && video && image->descriptor().width == video->width &&
                image->descriptor().height == video->height)
                frameBytes = image->descriptor().byteSize();
            if (frameBytes > 0)
            {
                // 64-bit, so that no parameter values overflow; a range that counts no frames needs nothing.
                const int64_t step = static_cast<int64_t>(p_skip.value()) + 1;
                const int64_t frames = static_cast<int64_t>(p_endFrame.value()) - p_startFrame.value() + 1;
                const int64_t count = step == 0 ? 0 : frames / step;
                return count > 0 ? frameBytes * static_cast<uint64_t>(count) : 0;
            }
        }
        VELTRANO_LOG(4, "",
                     "VideoStreamExtractionAlgorithm: Cannot estimate memory requirement, stream buffer is empty");
        return 0;
    }

    void VideoStreamExtractionAlgorithm::compute()
    {
        setStatus(Error);
        if (!m_stream)
            return;
        const double gib = static_cast<double>(estimateMemoryRequirement()) / static_cast<double>(1ull << 30);
        if (gib > 2.0)
        {
            VELTRANO_LOG(3, "", "Stream extraction will consume up to " << gib * 2.5 << "GB of memory");
            VELTRANO_LOG(3, "", "If you want to stop extraction prematurely, press cancel below the progress bar.");
        }

        // A stop acts only on a Running stream; any other state is kept as it is.
        const bool wasRunning = m_stream->currentState() == Stream::Running;
        m_stream->stopAsync().wait();
        const Selection selection =
            Selection::fromFirstLastSkip(p_startFrame.value(), p_endFrame.value(), p_skip.value());
        m_output = m_stream->extractFrames(selection, progress());
        if (wasRunning)
            m_stream->startAsync().wait();
        setStatus(Success);
    }

    OwningDataList VideoStreamExtractionAlgorithm::takeOutput()
    {
        OwningDataList output;
        output.add(std::move(m_output));
        return output;
    }
} // namespace Veltrano
