// ImageStreamBuffer: keeps the most recent frames of one image stream, those whose arrival times lie within the
// buffer time of the newest one, so that a caller can freeze the last seconds of the stream into an image set
// at any moment. Frames arrive on the stream's emitting thread; the other operations may be called from any
// thread. One mutex guards the queue and the buffer time. The connection to the stream ends when the buffer is
// destroyed; the buffer keeps no pointer to the stream.
#pragma once

#include "Host/image/SharedImageSet.h"
#include "Host/signal/SignalReceiver.h"
#include "Stream/core/StreamData.h"

#include <deque>
#include <memory>
#include <mutex>

namespace Veltrano
{
    class ImageStream;

    class ImageStreamBuffer : public SignalReceiver
    {
    public:
        // Buffer time 10 s; connects to the stream's frames.
        explicit ImageStreamBuffer(ImageStream& stream);
        // Cuts the connection first (waiting for a frame being delivered), then releases the frames.
        ~ImageStreamBuffer() override;

        // Appends the frame and drops those that fell out of the buffer time. An empty pointer is ignored.
        void onStreamData(std::shared_ptr<const StreamData> frame);
        // The time span to keep, in seconds; frames are trimmed at once. 0 keeps only the frames that arrived
        // at the newest one's millisecond, a negative time keeps none. NaN is refused: the old time stays.
        void setBufferTime(double seconds);
        double bufferTime() const;

        // A new set with a shallow clone of the first image of every buffered image frame, oldest first, each
        // with its frame's arrival time in milliseconds as timestamp. Other frames and frames without images
        // are skipped. The buffer keeps its frames.
        std::unique_ptr<SharedImageSet> freezeBuffer();

    protected:
        // The trimming step; the caller holds m_mutex.
        void clearOutdatedBuffer();

    private:
        mutable std::mutex m_mutex;
        std::deque<std::shared_ptr<const StreamData>> m_frames; // oldest first; guarded by m_mutex
        double m_bufferTime = 10.0;                             // seconds; guarded by m_mutex
    };
} // namespace Veltrano
