// BackgroundImageExporter: writes the images of one recording container into a live image file (".bin") on a
// worker thread of its own (with its own OpenGL context once a frame needs one), so that the recording thread only
// queues frames.
// initializeFile and addImage run on the recording thread; finalizeFile runs once the recording stopped
// adding frames (on a task thread); an exporter writes one file in its life.
// A worker that fails (disk full, say) stops writing, drops what is queued and refuses further frames;
// hasFailed() tells the recorder so that it keeps those images in memory. writtenFrames() tells which frames are
// in the file: only their pixels may leave memory. A frame that FFV1 compression cannot take is left out of the
// file; no frame from it on counts as written, and the file is not complete. finalizeFile takes the recording's frames and writes those
// the file lacks once more (the disk may have room again), so that the file ends whole when it can.
// Every frame reaches the file (the kernel) as it is written, so a killed process loses none that was written; a
// syncer thread of the exporter makes them durable about once a second, so a power loss costs about the last
// second's frames. A checksum thread of the exporter computes the pixel CRC-32 of each raw frame that is in main
// memory when queued, while the worker writes the frames before it.
#pragma once

#include "Host/core/NotCopyable.h"
#include "Host/gl/SyncObject.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class SharedImage;
    class SharedImageSet;
    class BackgroundImageExporter : public Utils::NotCopyable
    {
    public:
        class Impl;

        BackgroundImageExporter();
        // Shuts the queue, lets the worker write what is queued and joins it; an unfinished file keeps its
        // complete frames but gets no closing record.
        ~BackgroundImageExporter();

        bool isInitialized() const;
        // Opens the file of a coming initializeFile with the same path ahead of the first frame, so that this
        // frame's thread does not wait for the file system. Silent on failure: initializeFile tries again and
        // reports it. A prepared file that no initializeFile took is removed by discardPreparedFile (or the
        // destructor), so that a recording without frames leaves no file.
        void prepareFile(const std::string& path);
        void discardPreparedFile();
        void initializeFile(const SharedImageSet* set, const std::string& path, bool compress);
        // Keeps the frames out of the file until releaseFirstFrame: what names the file (the data file of a
        // recording in progress) must be on the disk before the file holds a frame, or a crash between the two
        // leaves frames that nothing names. Call before the first addImage.
        void holdFirstFrame();
        // The first frame is written once each of `after` is ready; should that take more than 10 s from the
        // first frame, it is written without them, with a warning.
        void releaseFirstFrame(std::vector<std::shared_future<void>> after);
        // Queues the image with its timestamp (seconds) and an optional fence of the commands that made it.
        void addImage(std::shared_ptr<const SharedImage> image, double timestamp,
                      std::optional<GL::SyncObject> fence);
        // One frame of the recording, as finalizeFile is given them.
        struct Frame
        {
            std::shared_ptr<const SharedImage> image;
            double timestamp = 0.0;
        };
        // What came of the file, once finalizeFile returned.
        struct Outcome
        {
            // The file holds every frame and its closing record.
            bool complete = false;
            // A write failed while the recording ran; `complete` tells whether the file was finished all the same.
            bool interrupted = false;
            // The whole frame records in the file, and the frames of the recording.
            uint64_t framesInFile = 0;
            uint64_t framesRecorded = 0;
            // Why the file is not complete, or why it was interrupted; empty when neither.
            std::string reason;
        };

        // Writes what is queued and closes the file with the timestamps of the written frames. `recorded` are
        // the recording's frames in the order added (the frame of the n-th addImage at n): after a failed write,
        // the file is cut back to its last whole frame and the frames it lacks are written from them.
        void finalizeFile(std::vector<Frame> recorded = {});
        Outcome outcome() const;
        // The frames added (counted from the first addImage) whose records are whole in the file: the first
        // writtenFrames() of them. Any thread.
        uint64_t writtenFrames() const;
        // The worker ended by an error; frames are no longer written.
        bool hasFailed() const;
        // Why, once hasFailed(); empty before.
        std::string failureReason() const;
        // Frames waiting for the worker.
        size_t queuedFrames() const;
        // Adds the bytes of every frame waiting for the worker to `counter` while it waits (shared by the
        // exporters of one recorder, which bounds what they hold together). Set before the first frame.
        void setBacklogCounter(std::shared_ptr<std::atomic<uint64_t>> counter);

        // Runs on every worker before it writes a frame; an empty function removes it. For tests that need
        // an exporter slower than its stream.
        static void setFrameWriteHookForTesting(std::function<void()> hook);
        // Turns the syncing of every exporter off (false) or on again (true, the default), for benchmarks that
        // compare an exporter that leaves the flushing to the system.
        static void setSyncEnabledForTesting(bool enabled);
        // Runs after each sync of a file (by its syncer, or by finalizeFile for the finished file), with the file's
        // path and the frames written when the sync began (the closing record counts as one more); an empty
        // function removes it. For tests.
        static void setSyncHookForTesting(std::function<void(const std::string& path, uint64_t writes)> hook);

    private:
        std::unique_ptr<Impl> m_impl;
        std::unique_ptr<SharedImageSet> m_set;
        bool m_compress = false;
    };
}
