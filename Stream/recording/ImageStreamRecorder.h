// ImageStreamRecorder: records an image stream into one SharedImageSet (container) per image index of the
// frames, with the frames' timestamps and components, and tells its listeners when the number or the layout
// of the frame images changes. Optionally it exports every container live to a ".bin" file (one
// BackgroundImageExporter each) and keeps only a window of recent images in memory, and it fences frames that
// hold OpenGL images.
//
// Threads: frames arrive on the stream's emitting thread; start, stop and takeOutput come from the GUI or the
// recording algorithm; export files are finished on the task pool. m_mutex is released around the signals,
// so a listener may stop or restart the recording from a slot. Lock order: m_mutex before the base's.
#pragma once

#include "Stream/core/TaskManager.h"
#include "Stream/recording/BackgroundImageExporter.h"
#include "Stream/recording/StreamRecorder.h"

#include "Host/image/ImageDescriptor.h"
#include "Host/signal/SignalReceiver.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class BackgroundImageExporter;
    class ImageStream;
    class Properties;
    class SharedImage;
    class SharedImageSet;
    namespace GL
    {
        class SyncObject;
    }

    class ImageStreamRecorder : public StreamRecorder, public SignalReceiver
    {
    public:
        explicit ImageStreamRecorder(ImageStream& stream);
        // Ends both connections, waits for the export finalisations, then destroys the members.
        ~ImageStreamRecorder() override;

        OwningDataList takeOutput() override;
        Stream* stream() const override;
        // The frame connection first: the signals it drives are not safe to cut while they emit.
        void disconnectInputs() override
        {
            disconnectStream();
            disconnectAll();
        }

        // Creates the containers missing for these images; with reset, discards the recording so far first.
        void createOutputObjects(const std::vector<std::shared_ptr<const SharedImage>>& images, bool reset);
        void resetRecordingDataContainers();
        // Live export of the next recording to path (+ "_i" for container i > 0) + ".bin"; an empty path turns
        // it off. Refused while recording. Holds for one recording. A recording whose image count changes goes on
        // in new containers, part k > 1 exporting to path + "-pk" (+ "_i") + ".bin"; the output holds every part.
        void setNextAsyncRecordingOptions(const std::string& path, bool compress);
        // Images kept with their own pixels during a live export; -1 keeps every image.
        void setMaxImagesKeptInMemory(int count) { m_maxImagesKeptInMemory = count; }
        int maxImagesKeptInMemory() const { return m_maxImagesKeptInMemory; }
        // Whether export files are still being finished.
        bool exportTasksRunning();
        // What the user should know about this recording's live export: a file that stopped being written, or
        // one falling behind. Cleared by the next start. Any thread.
        std::vector<std::string> exportProblems() const;
        // The live image files the last stop finished, each with what came of it once its finishing ended (on the
        // task pool: a file whose write failed is completed from the frames in memory then). Handed over once;
        // cleared by the next start.
        using LiveFile = std::pair<std::string, std::shared_future<BackgroundImageExporter::Outcome>>;
        std::vector<LiveFile> takeLiveFiles();
        // Holds m_mutex in the returned lock while the caller reads the container; frames wait meanwhile.
        std::unique_lock<std::mutex> currentRecordingContainer(const SharedImageSet** out, int index) const;

        // After a layout change of the frame images.
        SignalImpl<false, StreamRecorder*> signalRecordedImagesChanged;
        // When the number or layout of the frame images changes during a recording.
        SignalImpl<false, std::vector<ImageDescriptor>> signalImageDescriptorsChanged;
        // When a container's live export got its first frame, on the frame's thread without m_mutex: a set
        // without images that carries the container's name, modality and properties, "liveRecordingPath" (its
        // live image file) among them. What a data file needs to name the recording while it runs. The frame
        // reaches the file only once each future a slot adds to the list is ready (within a bound): a slot adds
        // the write of what names the file, so that the file never holds a frame that nothing names.
        SignalImpl<false, StreamRecorder*, std::shared_ptr<const SharedImageSet>,
                   std::vector<std::shared_future<void>>*>
            signalLiveExportStarted;

    protected:
        void init() override;
        void finalize() override;
        uint64_t processStreamData(const StreamData& frame) override;
        uint64_t bytesAwaitingStorage() const override { return m_exportBacklog->load(); }

    private:
        // Releases m_mutex around both signals; false when the recorder no longer records afterwards.
        bool announce(std::unique_lock<std::mutex>& lock, const std::vector<ImageDescriptor>& descriptors,
                      bool layoutChanged);
        void resetLocked();
        // With m_mutex held: lets go of the current containers' exporters and per-container state.
        void releaseContainersLocked();
        // With m_mutex held: finishes the current containers' live files on the task pool (m_finishedFiles) and
        // names each file in its container.
        void finishExportsLocked();
        // With m_mutex held: the current containers become an earlier part of the recording, their live files
        // finished; the next frame starts new containers.
        void endPartLocked();
        // With m_mutex held: after frame j went to its exporter, tells once per recording and container that the
        // exporter stopped or falls behind.
        void watchExport(size_t j, const BackgroundImageExporter& exporter);
        void addExportProblem(const std::string& line);

        ImageStream& m_imageStream;
        mutable std::mutex m_mutex;
        std::vector<std::unique_ptr<SharedImageSet>> m_containers;
        // The containers of the recording's earlier parts, ended by a change of the image count; output first.
        std::vector<std::unique_ptr<SharedImageSet>> m_earlierParts;
        // The current part's number, 0 for the first.
        int m_part = 0;
        std::unique_ptr<GL::SyncObject> m_syncObject;
        // One per container while exporting live, none otherwise.
        std::vector<std::shared_ptr<BackgroundImageExporter>> m_exporters;
        // Made by init with container 0's file open, so that the first frame starts no thread and opens no
        // file; the first container takes it. Dropped, with its empty file, by a stop before any frame.
        std::shared_ptr<BackgroundImageExporter> m_preparedExporter;
        std::vector<std::string> m_liveRecordingPaths;
        // Per container: the frames before this one that left memory or stay (frame 0 keeps its pixels).
        std::vector<int> m_windowed;
        std::vector<LiveFile> m_finishedFiles;
        std::string m_nextRecordingPath;
        TaskManager m_taskManager;
        std::optional<TaskManager::TaskId> m_exporterRelease; // the newest release of exporters on the pool
        bool m_compress = false;
        bool m_liveExport = false;
        std::vector<ImageDescriptor> m_descriptors;
        std::unique_ptr<Properties> m_metaData;
        std::atomic<int> m_maxImagesKeptInMemory{-1};
        bool m_firstFrame = true;
        // Set by finalize, cleared by init: frames arriving after the stop store nothing.
        bool m_finalized = false;
        // Containers whose missing export was reported in this recording.
        std::vector<bool> m_reportedUnexported;
        // Containers whose export backlog was reported, and whose stopped export was, in this recording.
        std::vector<bool> m_reportedBacklog;
        std::vector<bool> m_reportedStoppedExport;
        bool m_reportedBacklogBound = false;
        // The bytes of frames waiting in this recorder's exporters, shared with them.
        std::shared_ptr<std::atomic<uint64_t>> m_exportBacklog = std::make_shared<std::atomic<uint64_t>>(0);
        mutable std::mutex m_problemsMutex; // innermost
        std::vector<std::string> m_exportProblems; // guarded by m_problemsMutex
    };
}
