/*
 * Writes a recording's frames to one file in the background. Once initializeFile has opened the
 * file, addImage queues frames, a worker thread pops them in order and hands them to the writer,
 * and a second thread flushes the file to the disk about once a second if m_writes has moved.
 * finalizeFile shuts the queue, waits for the worker and writes the closing record; if the worker
 * failed, it first cuts the file back and writes the rest from the recorder's own frames. It
 * touches the worker's plain bookkeeping only after that wait, while the atomic counters can be
 * read during the recording.
 */
#include "Stream/recording/BackgroundImageExporter.h"
#include "Stream/recording/BackgroundImageExporter_p.h"

#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/thread/ThreadName.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace Veltrano
{
    namespace
    {
        constexpr const char* category = "BackgroundImageExporter";

        // A function-local static is built on first use, and thread-safely, so the hooks work
        // whichever thread or static initialiser comes first. The one mutex guards both hooks.
        std::mutex& hookMutex()
        {
            static std::mutex mutex;
            return mutex;
        }

        std::function<void()>& writeHook()
        {
            static std::function<void()> hook;
            return hook;
        }

        constexpr std::chrono::seconds kSyncInterval{1};
        // How long the first frame waits for what names its file.
        constexpr std::chrono::seconds kFirstFrameHoldBound{10};
        std::atomic<bool> syncEnabled{true};

        std::function<void(const std::string&, uint64_t)>& syncHook()
        {
            static std::function<void(const std::string&, uint64_t)> hook;
            return hook;
        }

        // The hook is copied under the lock and called outside it, so a hook may block or install
        // another one without deadlocking on hookMutex. syncWritten still holds m_syncIoMutex
        // during the call, so a hook that blocks here also holds up the flush in finalizeFile.
        void runSyncHook(const std::string& path, uint64_t writes)
        {
            std::function<void(const std::string&, uint64_t)> hook;
            {
                std::lock_guard<std::mutex> lock(hookMutex());
                hook = syncHook();
            }
            if (hook)
                hook(path, writes);
        }

        void runWriteHook()
        {
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(hookMutex());
                hook = writeHook();
            }
            if (hook)
                hook();
        }
    }

    void BackgroundImageExporter::setFrameWriteHookForTesting(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        writeHook() = std::move(hook);
    }

    void BackgroundImageExporter::setSyncEnabledForTesting(bool enabled)
    {
        syncEnabled = enabled;
    }

    void BackgroundImageExporter::setSyncHookForTesting(std::function<void(const std::string&, uint64_t)> hook)
    {
        std::lock_guard<std::mutex> lock(hookMutex());
        syncHook() = std::move(hook);
    }

    // Flushes the file if anything was written since the last successful flush. The syncer thread
    // and finalizeFile both come here, and m_syncIoMutex keeps them from using the descriptor and
    // m_synced at the same time.
    void BackgroundImageExporter::Impl::syncWritten(const std::string& path)
    {
        std::lock_guard<std::mutex> io(m_syncIoMutex);
        // The counter is read before the flush, not after. If it reads 7 and an eighth write lands
        // during fdatasync, m_synced becomes 7 and the next round sees 8 and flushes again; read
        // afterwards, that write could be taken for flushed.
        const uint64_t writes = m_writes.load();
        if (path.empty() || writes == m_synced || !syncEnabled)
            return;
        // A descriptor of the same file flushes what the worker's stream wrote: the sync is per file, so an
        // exporter that goes on to another file opens that one.
        if (m_syncFd >= 0 && m_syncFdPath != path)
        {
            ::close(m_syncFd);
            m_syncFd = -1;
            m_folderSynced = false;
        }
        if (m_syncFd < 0)
        {
            m_syncFd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            m_syncFdPath = path;
        }
        // On failure m_synced stays as it was, so the next round tries again even if no further
        // frame arrives.
        if (m_syncFd < 0 || ::fdatasync(m_syncFd) != 0)
            return;
        m_synced = writes;
        // A new file's directory entry is not covered by flushing the file itself, so the folder
        // is flushed too, once per file. If that fails the flag stays false and the next flush
        // that has new writes repeats it.
        if (!m_folderSynced)
        {
            const std::filesystem::path folder = std::filesystem::path(path).parent_path();
            const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            m_folderSynced = dir >= 0 && ::fsync(dir) == 0;
            if (dir >= 0)
                ::close(dir);
        }
        runSyncHook(path, writes);
    }

    void BackgroundImageExporter::Impl::syncLoop()
    {
        Threading::setCurrentThreadName("LiveExportSync");
        std::unique_lock<std::mutex> lock(m_syncMutex);
        for (;;)
        {
            // The predicate form returns the value of m_syncStop, so a timeout gives false and a
            // stop gives true. A stop ends the wait early, yet the round below still runs, so that
            // writes made since the last one are flushed before the thread leaves.
            const bool stopping = m_syncWake.wait_for(lock, kSyncInterval, [this] { return m_syncStop; });
            const std::string path = m_syncPath;
            // The path is copied and the lock dropped because a flush can be slow, and
            // initializeFile and the stop request need this mutex meanwhile.
            lock.unlock();
            syncWritten(path);
            lock.lock();
            if (stopping)
                break;
        }
        lock.unlock();
        // The descriptor is closed under the I/O mutex, since finalizeFile's own flush on another
        // thread may be using it.
        std::lock_guard<std::mutex> io(m_syncIoMutex);
        if (m_syncFd >= 0)
            ::close(m_syncFd);
        m_syncFd = -1;
    }

    void BackgroundImageExporter::Impl::syncFinishedFile()
    {
        std::string path;
        {
            std::lock_guard<std::mutex> lock(m_syncMutex);
            path = m_syncPath;
        }
        syncWritten(path);
        // Nothing is left for the syncer: it leaves at once, and the destructor joins it, off the file's way.
        {
            std::lock_guard<std::mutex> lock(m_syncMutex);
            m_syncStop = true;
        }
        m_syncWake.notify_all();
    }

    void BackgroundImageExporter::Impl::stopSync()
    {
        {
            std::lock_guard<std::mutex> lock(m_syncMutex);
            m_syncStop = true;
        }
        m_syncWake.notify_all();
        if (m_syncer.joinable())
            m_syncer.join();
    }

    // Blocks the worker before the first write until releaseFirstFrame is called and the futures
    // it passed are ready, or the time is up. Without a hold it returns at once. Running out of
    // time is only logged and the frames are written anyway, so a missing release delays a
    // recording but does not stop it.
    void BackgroundImageExporter::Impl::awaitFirstFrameRelease()
    {
        std::unique_lock<std::mutex> lock(m_holdMutex);
        if (!m_held)
            return;
        // One deadline covers both waits. With a bound of 10 s and a release after 4 s, all the
        // futures together have the remaining 6 s, not 10 s each.
        const auto deadline = std::chrono::steady_clock::now() + kFirstFrameHoldBound;
        bool ready = m_holdWake.wait_until(lock, deadline, [this] { return m_released; });
        const std::vector<std::shared_future<void>> after = std::move(m_after);
        // Clearing the hold makes this a one-time wait: a frame skipped before the writer exists
        // leads back here, and must not wait again.
        m_held = false;
        lock.unlock();
        for (const std::shared_future<void>& f : after)
            if (f.valid() && f.wait_until(deadline) != std::future_status::ready)
                ready = false;
        if (!ready)
            VELTRANO_LOG(3, category,
                         "The data file that names " << m_path << " was not written within "
                                                     << kFirstFrameHoldBound.count()
                                                     << " s; its frames are written without waiting for it.");
    }

    // Adds one frame, starting the writer and the file's header on the first call. m_timestamps
    // and m_itemOfFrame grow together and only after the writer has accepted the frame, so entry n
    // of both describes frame n of the file. m_writes goes up last, which is what tells the syncer
    // there is something to flush.
    void BackgroundImageExporter::Impl::writeFrame(std::shared_ptr<const MemImage> pixels, double timestamp,
                                                   uint64_t item, const PixelCrc* crc)
    {
        if (!m_writer)
        {
            m_writer = std::make_unique<VeltranoImage>();
            if (m_compress)
                m_writer->setCompressionOptions(VeltranoImage::CompressionFfv1, 0, 0, 0);
            m_writer->startSaveAsync(m_set, *m_file, nullptr);
            m_headerWritten = true;
            noteWritten();
        }
        // Frames are not changed once emitted: the writer may compress them from their own pixels.
        m_writer->addFrameAsync(std::move(pixels), *m_file, timestamp, crc);
        m_timestamps.push_back(timestamp);
        m_itemOfFrame.push_back(item);
        noteWritten();
        ++m_writes;
    }

    // Records how far the file is whole: the frame count, the end position a cut goes back to, and
    // the first queue item that is still open. The last differs from the frame count because the
    // compressing writer holds frames back and skipped items get no frame.
    void BackgroundImageExporter::Impl::noteWritten()
    {
        const int whole = m_writer ? m_writer->framesInFile() : 0;
        m_wholeFrames = whole;
        m_wholeEnd = m_file->tellp();
        // Compressed frames still in the writer follow the whole ones: the first of them is the first item out.
        const uint64_t settled = static_cast<size_t>(whole) < m_itemOfFrame.size()
                                     ? m_itemOfFrame[static_cast<size_t>(whole)]
                                     : m_taken;
        // A skipped item holds the value down: once item 1 has been skipped the result never
        // exceeds 1, however many later frames reach the file.
        m_settled = m_firstSkipped ? std::min(settled, *m_firstSkipped) : settled;
    }

    // The worker's loop: it pops items until the queue ends or an item without an image arrives.
    // An exception ends it for good, leaving behind the reason and the item to resume from for
    // finalizeFile.
    void BackgroundImageExporter::Impl::run()
    {
        // Made at the first frame that needs OpenGL (a fence to wait on, pixels only on the GPU): a context
        // costs tens of milliseconds to make and to tear down, as much as writing a few frames, and frames in
        // main memory need none.
        std::unique_ptr<GL::Context> context;
        try
        {
            for (;;)
            {
                std::optional<Item> item = m_queue.waitAndPop();
                if (!item)
                    break;
                taken(*item);
                if (!item->image)
                    break;
                // The number is used up even if the frame is then skipped. If item 1 of 0, 1, 2 is
                // skipped, m_itemOfFrame becomes 0, 2, which keeps file positions and recording
                // positions distinguishable.
                const uint64_t index = m_taken++;
                if (!m_writer)
                    awaitFirstFrameRelease();
                runWriteHook();
                if (!context && (item->fence || !item->image->hasMem()))
                    context = GL::ContextManager::get().createContext();
                // The wait must come before the pixels are fetched, or they could be read while
                // the GPU is still producing them. It also needs the context made just above.
                if (item->fence)
                    item->fence->wait();
                std::shared_ptr<MemImage> mem = item->image->sharedMem();
                if (!mem)
                    throw std::runtime_error("the image has no main-memory form");
                if (m_compress && !dynamic_cast<const TypedImage<unsigned char>*>(mem.get()))
                {
                    VELTRANO_LOG(3, category, "FFV1 compression requires unsigned char images. Skipping frame.");
                    skipped(index);
                    continue;
                }
                writeFrame(std::shared_ptr<const MemImage>(std::move(mem)), item->timestamp, index,
                           item->crc ? &*item->crc : nullptr);
            }
        }
        catch (const std::exception& e)
        {
            // Frames queued from now on would stay in memory for the rest of the recording: refuse them and
            // drop what waits, before anyone hears of the failure. The recorder keeps every frame not yet in the
            // file, and finalizeFile writes them once more.
            m_failureReason = e.what();
            m_resumeItem = m_settled.load();
            // Set after the reason and the resume item, because other threads read the reason only
            // once they see this flag.
            m_failed = true;
            m_queue.shutdown();
            while (std::optional<Item> dropped = m_queue.waitAndPop())
                taken(*dropped);
            VELTRANO_LOG(4, category, "An unexpected exception occured: " << e.what());
            VELTRANO_LOG(5, category,
                         "The exception is unrecoverable, BackgroundImageExporter will no longer work.");
            return;
        }
        VELTRANO_LOG(1, category, "Stopped saving images. Total images " << m_timestamps.size());
    }

    // Runs on finalizeFile's thread after the worker has ended. It cuts the file to its last whole
    // frame, reopens it, rewinds the bookkeeping to match and writes the remaining recorded
    // frames. On failure it returns false with the cause in reason.
    bool BackgroundImageExporter::Impl::completeAfterFailure(const std::vector<BackgroundImageExporter::Frame>& recorded,
                                                             std::string& reason)
    {
        namespace fs = std::filesystem;
        // A record the failed write cut lies past the last whole one: the file goes back to there.
        m_writer.reset();
        m_file.reset();
        std::error_code ec;
        fs::resize_file(m_path, static_cast<uintmax_t>(m_wholeEnd), ec);
        if (ec)
        {
            reason = "it could not be cut back to its last whole frame: " + ec.message();
            return false;
        }
        // Opening for input as well as output keeps the existing content; output alone would
        // truncate the file and lose the frames already in it.
        m_file = std::make_unique<std::ofstream>(m_path, std::ios::binary | std::ios::in | std::ios::out);
        if (m_file->is_open())
            m_file->seekp(0, std::ios::end);
        if (!m_file->is_open() || !*m_file)
        {
            m_file.reset();
            reason = "it could not be opened again";
            return false;
        }
        // Entries past the whole frames belong to records just cut off. If five frames were
        // accepted but three were whole, both lists shrink to three and writeFrame appends again
        // from there.
        m_timestamps.resize(static_cast<size_t>(m_wholeFrames));
        m_itemOfFrame.resize(static_cast<size_t>(m_wholeFrames));
        // The loop below starts at the same number, so the index taken for each frame equals its
        // position in the recording.
        m_taken = m_resumeItem;
        // Without a header the writer stays null, and the first writeFrame starts the file as
        // usual. With one, the writer has to continue from the frame count instead of writing a
        // second header.
        if (m_headerWritten)
        {
            m_writer = std::make_unique<VeltranoImage>();
            if (m_compress)
                m_writer->setCompressionOptions(VeltranoImage::CompressionFfv1, 0, 0, 0);
            m_writer->resume(m_wholeFrames);
        }
        std::unique_ptr<GL::Context> context;
        try
        {
            for (size_t i = static_cast<size_t>(m_resumeItem); i < recorded.size(); ++i)
            {
                const uint64_t index = m_taken++;
                const std::shared_ptr<const SharedImage>& image = recorded[i].image;
                if (!image)
                    throw std::runtime_error("frame " + std::to_string(i) + " of the recording is missing");
                if (!context && !image->hasMem())
                    context = GL::ContextManager::get().createContext();
                std::shared_ptr<MemImage> mem = image->sharedMem();
                if (!mem)
                    throw std::runtime_error("the image has no main-memory form");
                if (m_compress && !dynamic_cast<const TypedImage<unsigned char>*>(mem.get()))
                {
                    skipped(index);
                    continue;
                }
                writeFrame(std::shared_ptr<const MemImage>(std::move(mem)), recorded[i].timestamp, index);
            }
        }
        catch (const std::exception& e)
        {
            reason = e.what();
            return false;
        }
        return true;
    }

    // Both threads start here and idle until there is a file and a frame. They hold a bare pointer
    // to the Impl, so the destructor must see both of them end before m_impl goes.
    BackgroundImageExporter::BackgroundImageExporter() : m_impl(std::make_unique<Impl>())
    {
        m_impl->m_worker = std::async(std::launch::async, [impl = m_impl.get()] { impl->run(); });
        m_impl->m_syncer = std::thread([impl = m_impl.get()] { impl->syncLoop(); });
    }

    BackgroundImageExporter::~BackgroundImageExporter()
    {
        m_impl->m_queue.shutdown();
        if (m_impl->m_worker.valid())
            m_impl->m_worker.wait();
        // Only a file that was prepared but never taken over is deleted here. The syncer is
        // stopped after the worker, so its last round covers the worker's last write.
        discardPreparedFile();
        m_impl->stopSync();
    }

    // Opens the file ahead of time so that initializeFile need not. This truncates whatever was at
    // the path at once. A failed open is left silent, because initializeFile then opens the path
    // itself and reports the error.
    void BackgroundImageExporter::prepareFile(const std::string& path)
    {
        if (isInitialized() || path.empty())
            return;
        discardPreparedFile();
        auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!file->is_open())
            return;
        m_impl->m_preparedFile = std::move(file);
        m_impl->m_preparedPath = path;
    }

    void BackgroundImageExporter::discardPreparedFile()
    {
        // After initializeFile has moved the stream out, this pointer is null, which keeps a file
        // in use from being removed.
        if (!m_impl->m_preparedFile)
            return;
        m_impl->m_preparedFile.reset();
        std::error_code ec;
        std::filesystem::remove(m_impl->m_preparedPath, ec);
        m_impl->m_preparedPath.clear();
    }

    bool BackgroundImageExporter::isInitialized() const
    {
        return m_set != nullptr;
    }

    bool BackgroundImageExporter::hasFailed() const
    {
        return m_impl->m_failed.load();
    }

    std::string BackgroundImageExporter::failureReason() const
    {
        return hasFailed() ? m_impl->m_failureReason : std::string();
    }

    uint64_t BackgroundImageExporter::writtenFrames() const
    {
        return m_impl->m_settled.load();
    }

    BackgroundImageExporter::Outcome BackgroundImageExporter::outcome() const
    {
        // Filled by finalizeFile without a lock, so it is to be read after that call has returned.
        return m_impl->m_outcome;
    }

    size_t BackgroundImageExporter::queuedFrames() const
    {
        return m_impl->m_queued.load();
    }

    void BackgroundImageExporter::setBacklogCounter(std::shared_ptr<std::atomic<uint64_t>> counter)
    {
        m_impl->m_backlog = std::move(counter);
    }

    void BackgroundImageExporter::initializeFile(const SharedImageSet* set, const std::string& path, bool compress)
    {
        if (isInitialized())
        {
            VELTRANO_LOG(4, category, "Cannot initialize file while a different one is still open.");
            return;
        }
        if (!set || path.empty())
        {
            VELTRANO_LOG(4, category, "Cannot initialize file - no container or empty path.");
            return;
        }
        if (set->size() == 0)
        {
            VELTRANO_LOG(4, category, "Cannot initialize export. Requires a SharedImageSet with at least one image.");
            return;
        }
        if (m_impl->m_preparedFile && m_impl->m_preparedPath == path)
        {
            m_impl->m_file = std::move(m_impl->m_preparedFile);
            m_impl->m_preparedPath.clear();
        }
        else
        {
            // The prepared file is removed before the new one is opened. Paths are compared as
            // text, so two spellings can name the same file, and in the opposite order the removal
            // would hit the file just created.
            discardPreparedFile();
            m_impl->m_file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::out | std::ios::trunc);
        }
        if (!m_impl->m_file->is_open())
        {
            VELTRANO_LOG(4, category, " Could not open file for live recording: " << path);
            m_impl->m_file.reset();
            return;
        }
        m_impl->m_path = path;
        {
            std::lock_guard<std::mutex> lock(m_impl->m_syncMutex);
            m_impl->m_syncPath = path;
        }
        m_compress = compress;
        // Set only after the file is open, since this pointer is what isInitialized checks: every
        // early return above leaves the exporter uninitialised. The clone lets the caller's set go
        // away, and the worker uses it through the bare pointer stored below, so all of this has
        // to be in place before the first addImage.
        m_set = set->clone(SharedImage::CLONE_SHALLOW);
        m_impl->m_compress = compress;
        m_impl->m_set = m_set.get();
    }

    void BackgroundImageExporter::holdFirstFrame()
    {
        // The hold has to be set before the first frame is queued; once the writer exists the
        // worker no longer looks at it.
        std::lock_guard<std::mutex> lock(m_impl->m_holdMutex);
        m_impl->m_held = true;
        m_impl->m_released = false;
    }

    void BackgroundImageExporter::releaseFirstFrame(std::vector<std::shared_future<void>> after)
    {
        {
            std::lock_guard<std::mutex> lock(m_impl->m_holdMutex);
            // Flag and futures change under one lock, so the worker cannot wake to a release whose
            // futures are not there yet.
            m_impl->m_released = true;
            m_impl->m_after = std::move(after);
        }
        m_impl->m_holdWake.notify_all();
    }

    void BackgroundImageExporter::addImage(std::shared_ptr<const SharedImage> image, double timestamp,
                                           std::optional<GL::SyncObject> fence)
    {
        if (!isInitialized())
        {
            VELTRANO_LOG(4, category, "Cannot add image - not initialized!");
            return;
        }
        // Taken before the image is moved into the item. A null image counts as 0 bytes and is
        // still queued, which ends the worker's loop.
        const uint64_t bytes = image ? image->descriptor().byteSize() : 0;
        // Counted before the push, because the worker may pop the item and account for it before
        // push even returns.
        ++m_impl->m_queued;
        if (m_impl->m_backlog)
            *m_impl->m_backlog += bytes;
        Impl::Item item{std::move(image), std::move(fence), timestamp, bytes, std::nullopt};
        // Pixels already in main memory are checksummed from now on, beside the worker's write of the frames
        // before them, so that the worker's own time goes to the write. Pixels still being made (a fence) or only
        // on the GPU are checksummed by the worker once it has them.
        if (!m_compress && !item.fence && item.image && item.image->isCurrent(typeid(MemImage)))
            if (auto mem = std::dynamic_pointer_cast<const MemImage>(item.image->representation(typeid(MemImage))))
                item.crc = m_impl->m_crcs.submit(std::move(mem));
        // A refused item stays with the caller's copy only for the accounting.
        const Impl::Item accounting{nullptr, std::nullopt, 0.0, bytes, std::nullopt};
        if (!m_impl->m_queue.push(std::move(item)))
            m_impl->taken(accounting);
    }

    // Ends the recording: drains the worker, repairs the file if the worker failed, closes it and
    // stores the Outcome. The recorded frames are needed only for the repair; with an empty list a
    // failed file stays incomplete.
    void BackgroundImageExporter::finalizeFile(std::vector<Frame> recorded)
    {
        // What becomes of the file the recorder reports itself, file by file: the lines of its end log for an
        // owner of their own, which no run is given, so that they judge nothing a second time.
        static const char finishing = 0;
        LogOwner::Scope scope(&finishing);
        if (!isInitialized())
        {
            VELTRANO_LOG(4, category, "Cannot finalize recording- not initialized!");
            return;
        }
        m_impl->m_queue.shutdown();
        if (m_impl->m_worker.valid())
            m_impl->m_worker.wait();
        Outcome outcome;
        // Read before any repair, which rewinds m_taken. If the worker failed after taking 4 of 10
        // recorded frames this gives 10, and without a recorded list it gives the 4.
        outcome.framesRecorded = std::max<uint64_t>(recorded.size(), m_impl->m_taken);
        outcome.interrupted = m_impl->m_failed;
        std::string reason = m_impl->m_failureReason;
        bool written = !m_impl->m_failed;
        if (m_impl->m_failed && !recorded.empty() && m_impl->m_file)
        {
            std::string again;
            written = m_impl->completeAfterFailure(recorded, again);
            if (written)
                VELTRANO_LOG(2, category,
                             "The live recording file " << m_impl->m_path << " was interrupted (" << reason
                                                        << "); the frames it lacked are written now.");
            else
                reason += "; writing the frames it lacks once more failed too: " + again;
        }
        else if (m_impl->m_failed)
            written = false;
        if (m_impl->m_file)
        {
            bool complete = written;
            if (m_impl->m_writer)
            {
                // closeAsync stands first in the condition so that it runs even when the frames
                // are already known to be incomplete.
                complete = m_impl->m_writer->closeAsync(*m_impl->m_file, m_impl->m_timestamps) && complete;
                // Closing can bring the last compressed frames into the file, so the counts are
                // taken again, while the writer and the open stream they are read from still
                // exist.
                if (complete)
                    m_impl->noteWritten();
                m_impl->m_writer.reset();
            }
            m_impl->m_file->close();
            // Closing flushes the stream's buffer, so an error such as a full disk may show only
            // now.
            if (m_impl->m_file->fail())
                complete = false;
            // Frames after a skipped one lie where it should be: whatever names the file by frame position
            // must not take it for the recording.
            if (m_impl->m_firstSkipped && complete)
            {
                complete = false;
                const std::string skipped = "frame " + std::to_string(*m_impl->m_firstSkipped) +
                                            " of the recording is not in it: FFV1 compression takes unsigned char "
                                            "images only";
                reason = reason.empty() ? skipped : reason + "; " + skipped;
            }
            if (!complete && written)
                reason = reason.empty() ? std::string("its closing record could not be written") : reason;
            outcome.complete = complete;
            if (!complete)
                VELTRANO_LOG(4, category, "Could not complete the live recording file: " << m_impl->m_path);
            m_impl->m_file.reset();
            // The close changed the file too. Without this step syncWritten could find the counter
            // equal to m_synced and return without flushing the closing record.
            ++m_impl->m_writes;
        }
        outcome.framesInFile = static_cast<uint64_t>(m_impl->m_wholeFrames);
        if (!outcome.complete || outcome.interrupted)
            outcome.reason = reason;
        m_impl->m_outcome = outcome;
        // The finished file, closing record included, goes to the disk now, on this (task) thread.
        m_impl->syncFinishedFile();
        // From here isInitialized is false and addImage refuses frames. The worker has ended, so
        // nothing still reads the set through the bare pointer.
        m_set.reset();
        m_impl->m_set = nullptr;
        m_impl->m_timestamps.clear();
        VELTRANO_LOG(1, category, "Finalized file and reset exporter");
    }
}
