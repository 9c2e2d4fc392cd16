// PlaybackImageStream: plays a recorded image set back as a live image stream. Each image becomes one frame,
// emitted on the playback timer's thread at the time the schedule of PlaybackStreamBase gives for it.
//
// The set is not owned. Should it be deleted while the stream lives, the stream stops its timer (waiting for
// a running callback unless the deletion happens on the timer thread), forgets the set, and a Running stream
// goes to Open with signalStreamEnded; later starts fail.
#pragma once

#include "Stream/core/ImageStream.h"
#include "Stream/sources/PlaybackStreamBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Veltrano
{
    class DataComponentBase;
    class SharedImageSet;

    class PlaybackImageStream : public ImageStream, public PlaybackStreamBase<PlaybackImageStream>
    {
    public:
        explicit PlaybackImageStream(SharedImageSet& images);
        // Closes the stream and waits for it first.
        ~PlaybackImageStream() override;

        // The played set; null once it was deleted.
        SharedImageSet* data() const;

        bool supportsPausing() const override { return true; }
        // When not Running: rewinds to frame 0 and announces Open. False in Running.
        bool reset() override;
        std::string uuid() override { return "PlaybackImageStream"; }
        // The set's "topDown" property; without it false for X-ray and ultrasound image sets, else true.
        bool topDown() const override;

        // The device timestamp of a frame recorded at `seconds`: whole milliseconds, halves away from zero;
        // 0 for negative or non-finite times.
        static uint64_t deviceTimestamp(double seconds);

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override;
        bool startImpl() override;
        bool stopImpl() override;
        bool pauseImpl() override;
        bool resumeImpl() override;
        bool workerThreadRequiresOpenGl() const override { return false; }
        NextCall doWork() override { return std::nullopt; }

    private:
        void onFrameDue(uint64_t index);
        void onSetDeleted();

        std::atomic<SharedImageSet*> m_images;
        std::unique_ptr<DataComponentBase> m_frameGeometry;  // clone of the set's "FrameGeometryMetadata"
        std::shared_ptr<SignalConnection> m_deletionConnection;
    };
}
