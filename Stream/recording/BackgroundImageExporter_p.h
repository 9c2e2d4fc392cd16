// The exporter's worker state, shared only between BackgroundImageExporter and its worker thread.
#pragma once

#include "Stream/core/ThreadSafeQueue.h"
#include "Stream/recording/BackgroundImageExporter.h"

#include "Host/file/PixelCrcThread.h"
#include "Host/file/VeltranoImage.h"
#include "Host/gl/SyncObject.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    class BackgroundImageExporter::Impl
    {
    public:
        struct Item
        {
            std::shared_ptr<const SharedImage> image;
            std::optional<GL::SyncObject> fence;
            double timestamp = 0.0;
            uint64_t bytes = 0;
            // The CRC-32 of its pixels, computed ahead when they were in main memory as it was queued.
            std::optional<PixelCrc> crc;
        };

        // An item left the queue (taken by the worker or dropped).
        void taken(const Item& item)
        {
            --m_queued;
            if (m_backlog)
                *m_backlog -= item.bytes;
        }

        void run();
        // Writes one frame (the n-th added, `item`), with the CRC-32 of its pixels when one was computed ahead;
        // throws when the file refuses it. Worker, or after it ended.
        void writeFrame(std::shared_ptr<const MemImage> pixels, double timestamp, uint64_t item,
                        const PixelCrc* crc = nullptr);
        // After a write: what is whole in the file now.
        void noteWritten();
        // After a failed write, with the worker ended: cuts the file back to its last whole frame and writes the
        // frames it lacks from `recorded`. False, with the reason, when that fails too.
        bool completeAfterFailure(const std::vector<BackgroundImageExporter::Frame>& recorded, std::string& reason);
        // Before the first frame is written: waits for releaseFirstFrame and what it names, within a bound.
        void awaitFirstFrameRelease();
        // Makes what was written to `path` since the last sync durable (fdatasync on a descriptor of its own, and
        // once the file's folder entry); nothing when nothing was written since. Syncer, or finalizeFile.
        void syncWritten(const std::string& path);
        // The syncer's loop: about once a second it syncs what was written, so that a power loss costs at most the
        // last second's frames, while the worker and the recording thread never wait for the disk.
        void syncLoop();
        // Syncs the finished file on the calling thread and lets the syncer go without waiting for it: the file is
        // on the disk when this returns. Owner's thread, once the file is closed.
        void syncFinishedFile();
        // Wakes the syncer for a last sync of what was written and joins it. Owner's thread; idempotent.
        void stopSync();

        // Checksums the pixels of queued raw frames while the worker writes the frames before them; submitted
        // to by addImage (the recording thread).
        PixelCrcThread m_crcs;
        std::future<void> m_worker;
        ThreadSafeQueue<Item> m_queue;
        std::unique_ptr<std::ofstream> m_file;
        // Opened by prepareFile, on the owner's thread only, until initializeFile takes it as m_file.
        std::unique_ptr<std::ofstream> m_preparedFile;
        std::string m_preparedPath;
        std::unique_ptr<VeltranoImage> m_writer;
        // The timestamps of the written frames; written by the worker, read after it ended.
        std::vector<double> m_timestamps;
        // Worker only (then the finalizer): the frames taken, the item each frame given to the writer was, and
        // what was whole in the file at the last write: its frame count and where it ends.
        uint64_t m_taken = 0;
        std::vector<uint64_t> m_itemOfFrame;
        int m_wholeFrames = 0;
        std::streamoff m_wholeEnd = 0;
        bool m_headerWritten = false;
        // The items whose frames are whole in the file (read by the recorder), and the first one that a failed
        // write left out.
        std::atomic<uint64_t> m_settled{0};
        uint64_t m_resumeItem = 0;
        // Worker only (then the finalizer): the first item skipped for its pixel type. The file never holds it,
        // so no item from it on counts as settled and the file does not count as complete.
        std::optional<uint64_t> m_firstSkipped;
        // Records a skipped item; worker or finalizer.
        void skipped(uint64_t item)
        {
            if (!m_firstSkipped || item < *m_firstSkipped)
                m_firstSkipped = item;
            m_settled = std::min(m_settled.load(), item);
        }
        BackgroundImageExporter::Outcome m_outcome;
        std::atomic<bool> m_failed{false};
        std::string m_failureReason; // written before m_failed is set, read after it was seen
        std::shared_ptr<std::atomic<uint64_t>> m_backlog;
        std::atomic<size_t> m_queued{0};
        std::thread m_syncer;
        std::mutex m_syncMutex;
        std::condition_variable m_syncWake;
        bool m_syncStop = false; // guarded by m_syncMutex
        std::string m_syncPath;  // guarded by m_syncMutex; the file to sync, once it was opened
        // Held through a sync, so that no two syncs cover the same writes; guards the four below.
        std::mutex m_syncIoMutex;
        int m_syncFd = -1;
        std::string m_syncFdPath;
        uint64_t m_synced = 0; // the writes the last sync covered
        bool m_folderSynced = false;
        // Counts the writes into the file (frames by the worker, the closing record by finalizeFile), so that
        // the syncer skips the sync when nothing changed.
        std::atomic<uint64_t> m_writes{0};
        // The hold of the first frame (holdFirstFrame, releaseFirstFrame).
        std::mutex m_holdMutex;
        std::condition_variable m_holdWake;
        bool m_held = false;                           // guarded by m_holdMutex
        bool m_released = false;                       // guarded by m_holdMutex
        std::vector<std::shared_future<void>> m_after; // guarded by m_holdMutex
        // Set before the first frame is queued; the queue's lock orders it for the worker.
        bool m_compress = false;
        std::string m_path;
        const SharedImageSet* m_set = nullptr;
    };
}
