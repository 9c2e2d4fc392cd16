/*
 * Turns save requests into jobs and writes them on two threads, one for finished recordings and
 * one for states of recordings in progress. The save methods build a Job, enqueue fixes its
 * options and registers it, run takes it from its queue, and process writes it, calls the caller's
 * functions and completes the future. One mutex guards the queues, the settings and the
 * bookkeeping, and one condition variable wakes both threads; files are written and callbacks run
 * without that mutex. File naming keeps a separate, process-wide record under its own lock.
 */
#include "Host/file/BackgroundExporter.h"

#include "Host/core/DateTime.h"
#include "Host/core/Log.h"
#include "Host/file/DicomFile.h"
#include "Host/file/VeltranoFile.h"
#include "Host/thread/ThreadName.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

namespace Veltrano
{
    namespace
    {
        constexpr char kCategory[] = "Core.BackgroundExporter";

        // Function-local statics are built on first use and in a thread-safe way, so these do not
        // depend on the initialisation order of other files.
        std::mutex& hookMutex()
        {
            static std::mutex mutex;
            return mutex;
        }

        BackgroundExporter::SaveHook& nextHook()
        {
            static BackgroundExporter::SaveHook hook;
            return hook;
        }

        // Stems handed out by any exporter of this process, so that two recordings named within one second
        // never share a stem even before the first of them wrote a file.
        std::mutex& stemsMutex()
        {
            static std::mutex mutex;
            return mutex;
        }

        std::set<std::string>& handedOutStems()
        {
            static std::set<std::string> stems;
            return stems;
        }
    }

    // One queued save. Its queue owns it until run takes it out; it is then used by that one
    // thread, without a lock, and destroyed at the end of the loop's pass.
    struct BackgroundExporter::Job
    {
        DataList data;
        std::string name;
        Completion completion;
        Failure failure;
        Prepare prepare;
        SaveOptions options;
        // Given by the caller: the setters' values at the queueing do not apply.
        bool fixedOptions = false;
        // The state of a recording in progress, which `data` views; see saveInProgressAsync.
        std::shared_ptr<const OwningDataList> inProgress;
        // Completed once, as the last step of process.
        std::promise<void> finished;
        bool succeeded = false;
        // What the save wrote, the named file first.
        std::vector<std::string> written;
    };

    // what() gives the full sentence, while file and reason stay available separately for callers
    // that word their own message.
    BackgroundExporter::SaveError::SaveError(const std::string& file, const std::string& reason)
        : std::runtime_error("Saving " + file + " failed: " + reason), m_file(file), m_reason(reason)
    {
    }

    BackgroundExporter::BackgroundExporter()
    {
        // Started in the constructor's body, when all members are initialised, because run uses
        // the mutex and the queues at once.
        m_thread = std::thread([this] {
            Threading::setCurrentThreadName("BackgroundExporter");
            run(false);
        });
        m_inProgressThread = std::thread([this] {
            Threading::setCurrentThreadName("InProgressSaver");
            run(true);
        });
    }

    BackgroundExporter::~BackgroundExporter()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex so that a thread between testing its wait condition and going to
            // sleep cannot miss the change. The threads still empty their queues before they
            // return, so the joins can take as long as the queued saves.
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
        m_inProgressThread.join();
    }

    std::vector<std::string> BackgroundExporter::preparePatientFilenames(const std::string& path,
                                                                         const std::string& patient,
                                                                         const std::string& suffix, bool live)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec || !fs::is_directory(path))
        {
            VELTRANO_LOG(4, kCategory,
                         "Cannot create the directory '" << path << "' for recordings: "
                                                         << (ec ? ec.message() : std::string("not a directory"))
                                                         << ".");
            return {};
        }
        const std::string prefix = patient + suffix + "_" + DateTime::TimePoint().formatCompact() + "_";
        std::vector<std::string> existing;
        // File names only, without the directory, since they are compared with the bare stem
        // below.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            existing.push_back(it->path().filename().string());

        std::string stem;
        {
            // Held over both the test and the insertion, so two threads asking at the same moment
            // cannot get the same number.
            std::lock_guard<std::mutex> lock(stemsMutex());
            for (int n = 1;; ++n)
            {
                const std::string fileStem = prefix + std::to_string(n);
                // Remembered with its directory, so the same stem may be handed out again for
                // another path.
                const std::string candidate = (fs::path(path) / fileStem).string();
                bool taken = handedOutStems().count(candidate) > 0;
                // Compares beginnings, so any extension counts, and so do longer numbers: a file
                // ending in _10.vlo also makes number 1 taken. That skips a usable number at
                // worst.
                for (size_t i = 0; i < existing.size() && !taken; ++i)
                    taken = existing[i].compare(0, fileStem.size(), fileStem) == 0;
                if (!taken)
                {
                    // Entries are not removed again: a second recording in the same second gets _2
                    // even if _1 has no file yet.
                    handedOutStems().insert(candidate);
                    stem = candidate;
                    break;
                }
            }
        }
        if (live)
            return {stem + ".vlo", stem + ".bin"};
        // The file type is read here, but a save takes its own when it is queued. Changing the
        // setting in between would give a name whose ending does not match the format.
        return {stem + (fileType() == DicomFile ? ".dcm" : ".vlo")};
    }

    void BackgroundExporter::setFileType(int type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fileType = type;
    }

    int BackgroundExporter::fileType() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fileType;
    }

    void BackgroundExporter::setCompression(bool compress)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_compress = compress;
    }

    bool BackgroundExporter::compression() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_compress;
    }

    void BackgroundExporter::setDurable(bool durable)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_durable = durable;
    }

    BackgroundExporter::SaveOptions BackgroundExporter::options() const
    {
        // One lock for all three values, so the result is a combination that was really set at one
        // moment.
        std::lock_guard<std::mutex> lock(m_mutex);
        return SaveOptions{m_fileType, m_compress, m_durable};
    }

    std::future<void> BackgroundExporter::saveInProgressAsync(std::shared_ptr<const OwningDataList> data,
                                                              const std::string& name)
    {
        auto job = std::make_unique<Job>();
        // The view has to be taken before the next line moves the pointer away, and `data` must
        // not be null. The job then shares ownership, which keeps the viewed items alive until it
        // is written.
        job->data = data->dataListView();
        job->inProgress = std::move(data);
        job->name = name;
        return enqueue(std::move(job));
    }

    std::future<void> BackgroundExporter::enqueue(std::unique_ptr<Job> job)
    {
        // Taken before the job is queued: after that the exporter thread may already have finished
        // and destroyed it.
        std::future<void> future = job->finished.get_future();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A state in progress is always a durable, uncompressed native file.
            if (!job->fixedOptions)
                job->options = job->inProgress ? SaveOptions{NativeFile, false, true}
                                               : SaveOptions{m_fileType, m_compress, m_durable};
            if (job->inProgress)
            {
                // Registered under the same lock as the queueing, so a save queued later under
                // this name is sure to see it and wait.
                m_inProgressNames.insert(job->name);
                m_inProgressQueue.push_back(std::move(job));
            }
            else
            {
                // A multiset, because the same item may be in several queued saves; each adds one
                // entry and removes one when it ends.
                for (const Data* item : job->data)
                    m_saving.insert(item);
                m_queue.push_back(std::move(job));
            }
        }
        // Both threads wait on this one condition variable, so notify_one could wake the one whose
        // queue is still empty and leave the job lying.
        m_wake.notify_all();
        return future;
    }

    std::future<void> BackgroundExporter::queueSave(DataList data, const std::string& name,
                                                    const std::optional<SaveOptions>& options, Completion completion,
                                                    Failure failure, Prepare prepare)
    {
        auto job = std::make_unique<Job>();
        job->data = std::move(data);
        job->name = name;
        job->completion = std::move(completion);
        job->failure = std::move(failure);
        job->prepare = std::move(prepare);
        if (options)
        {
            // Marked as fixed, so that enqueue does not overwrite them with the setters' values.
            job->options = *options;
            job->fixedOptions = true;
        }
        return enqueue(std::move(job));
    }

    std::future<void> BackgroundExporter::saveAsync(DataList data, const std::string& name, Completion completion,
                                                    Failure failure, Prepare prepare)
    {
        return queueSave(std::move(data), name, std::nullopt, std::move(completion), std::move(failure),
                         std::move(prepare));
    }

    std::future<void> BackgroundExporter::saveAsync(DataList data, const std::string& name, const SaveOptions& options,
                                                    Completion completion, Failure failure, Prepare prepare)
    {
        return queueSave(std::move(data), name, options, std::move(completion), std::move(failure),
                         std::move(prepare));
    }

    // Must not be called from a completion, failure or prepare function of the same exporter:
    // those run on the thread that would have to do this save, so the wait would not end.
    bool BackgroundExporter::saveBlocking(DataList data, const std::string& name, Failure failure, Prepare prepare)
    {
        std::future<void> done = saveAsync(std::move(data), name, {}, std::move(failure), std::move(prepare));
        try
        {
            // get rethrows what process stored in the future, so a failed save arrives here as a
            // SaveError.
            done.get();
            return true;
        }
        catch (const SaveError&)
        {
            return false;
        }
    }

    std::string BackgroundExporter::checkDirectory(const std::string& path)
    {
        namespace fs = std::filesystem;
        if (path.empty())
            return "no directory is set";
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec)
            return "it cannot be created: " + ec.message();
        if (!fs::is_directory(path, ec))
            return "it is not a directory";
        // Permission bits do not tell (root, read-only mounts, full disks): only a write does.
        const fs::path probe = fs::path(path) / (".veltrano-write-probe-" + std::to_string(::getpid()));
        {
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            out << "probe";
            // Small writes stay in the stream's buffer; flushing hands them to the system now, so
            // that a full disk shows in the stream's state while it can still be tested.
            out.flush();
            if (!out)
            {
                // Read before close and remove, which may change errno.
                const std::string why = std::strerror(errno);
                out.close();
                fs::remove(probe, ec);
                return "it cannot be written: " + why;
            }
        }
        fs::remove(probe, ec);
        return {};
    }

    bool BackgroundExporter::isBeingSaved(const Data* data) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Compares addresses, not contents. States in progress are not entered in m_saving and so
        // do not show here.
        return m_saving.count(data) > 0;
    }

    std::string BackgroundExporter::lastRecordedFile() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastRecordedFile;
    }

    void BackgroundExporter::setNextSaveHook(SaveHook hook)
    {
        // The hook is shared by the whole process: whichever exporter starts a save next takes it.
        std::lock_guard<std::mutex> lock(hookMutex());
        nextHook() = std::move(hook);
    }

    bool BackgroundExporter::write(Job& job, std::string& reason)
    {
        SaveHook hook;
        if (!job.inProgress)
        {
            std::lock_guard<std::mutex> lock(hookMutex());
            // Swapping with an empty hook takes and clears it in one step, so it runs once. It is
            // called after the lock is released, so a hook that blocks does not hold up
            // setNextSaveHook.
            hook.swap(nextHook());
        }
        if (hook)
        {
            reason = hook(job.name);
            if (!reason.empty())
                return false;
        }
        if (job.name.empty())
        {
            reason = "no file name";
            return false;
        }
        // Runs before either format is written, so both see what it filled into the data.
        if (job.prepare)
        {
            reason = job.prepare(job.data);
            if (!reason.empty())
                return false;
        }
        if (job.options.fileType == DicomFile)
        {
            // Before `::` the name lookup ignores enumerators, so this is the class DicomFile,
            // while the comparison above uses the enumerator. The compress and durable options are
            // not passed on here.
            std::optional<std::vector<std::string>> written = DicomFile::save(job.data, job.name, reason);
            if (!written)
                return false;
            job.written = std::move(*written);
            return true;
        }
        // Any file type value other than DicomFile ends up here as a native file.
        VeltranoFile file(job.name);
        file.setCompression(job.options.compress);
        file.setDurable(job.options.durable);
        file.setRecordingInProgress(job.inProgress != nullptr);
        if (file.save(job.data))
        {
            job.written = {job.name};
            return true;
        }
        reason = file.lastError();
        return false;
    }

    void BackgroundExporter::run(bool inProgress)
    {
        // The reference itself is fixed for the thread's life, but the queue behind it may be
        // touched only while m_mutex is held.
        std::deque<std::unique_ptr<Job>>& queue = inProgress ? m_inProgressQueue : m_queue;
        for (;;)
        {
            std::unique_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stopping || !queue.empty(); });
                // The wait ended with nothing queued, so the exporter is stopping. Testing the
                // queue instead of m_stopping is what gets the remaining jobs written first.
                if (queue.empty())
                    return;
                job = std::move(queue.front());
                queue.pop_front();
                // The states of a recording in progress were all queued before its save: they are written
                // first, or the save would be replaced by an older state. Each takes milliseconds.
                if (!inProgress)
                    m_wake.wait(lock, [&] { return m_inProgressNames.count(job->name) == 0; });
            }
            // Without the mutex, so that callers can queue further saves during a long write.
            process(*job);
            if (inProgress)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Erases one entry by iterator; erasing by name would drop them all. With two
                    // states queued for one name the count goes from 2 to 1, and a save of that
                    // name keeps waiting until it is 0.
                    m_inProgressNames.erase(m_inProgressNames.find(job->name));
                }
                // A save may be waiting for this name on the other thread.
                m_wake.notify_all();
            }
        }
    }

    void BackgroundExporter::process(Job& job)
    {
        std::string reason;
        bool succeeded = false;
        try
        {
            // An exception from the hook, from prepare or from the writing becomes an ordinary
            // failure with its text as the reason; let out of the thread it would end the process.
            succeeded = write(job, reason);
        }
        catch (const std::exception& error)
        {
            reason = error.what();
        }
        if (succeeded)
        {
            if (!job.inProgress)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lastRecordedFile = job.name;
            }
            if (job.completion)
            {
                // The file is already written, so an exception from the completion is only logged
                // and the save still counts as successful.
                try
                {
                    job.completion(job.data, job.written);
                }
                catch (const std::exception& error)
                {
                    VELTRANO_LOG(4, kCategory, "The completion of saving " << job.name << " failed: " << error.what());
                }
            }
        }
        else
        {
            std::error_code ec;
            // The error code is ignored: there may be no partial file, for instance when the hook
            // or prepare refused the save.
            std::filesystem::remove(job.name + ".part", ec);
            VELTRANO_LOG(4, kCategory, "Saving " << job.name << " failed: " << reason);
            if (job.failure)
            {
                try
                {
                    job.failure(reason);
                }
                catch (const std::exception& error)
                {
                    VELTRANO_LOG(4, kCategory, "Reporting the failure of saving " << job.name
                                                                                  << " failed: " << error.what());
                }
            }
        }
        // Comes after the callbacks but before the future completes, so whoever waited no longer
        // finds this save's items marked as being saved.
        if (!job.inProgress)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Removes one entry per item, so an item that is also in another queued save stays
            // marked.
            for (const Data* item : job.data)
                if (auto it = m_saving.find(item); it != m_saving.end())
                    m_saving.erase(it);
        }
        // Has to stay last: once the future completes, the caller may destroy the data that
        // job.data points to. A failed state also completes normally, as its failure was logged
        // above.
        if (succeeded || job.inProgress)
            job.finished.set_value();
        else
            job.finished.set_exception(std::make_exception_ptr(SaveError(job.name, reason)));
    }
}
