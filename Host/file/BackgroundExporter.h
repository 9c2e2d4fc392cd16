// BackgroundExporter: names recording files and saves data lists on one exporter thread, in the host's native
// format (VeltranoFile) or as DICOM. Saves run in the order they were queued; each writes name + ".part" and
// renames it over the name, so a failed save never leaves a half-written file under the name. The states of
// recordings in progress (saveInProgressAsync), small files that a live export waits for, are written on a
// thread of their own, so that no long save holds them up; a save waits for the states queued under its name.
// A successful save updates lastRecordedFile, runs the completion (on the exporter thread), then completes its
// future. A failed one logs "Saving <name> failed: <reason>" (level 4, category "Core.BackgroundExporter"),
// runs the failure function instead (on the exporter thread) and completes its future with a SaveError, so that
// whoever waits for the save learns that nothing was written. The destructor waits for every queued save.
// Thread-safe; the data of a queued save must stay alive and unchanged until its future completes.
#pragma once

#include "Host/core/NotCopyable.h"
#include "Host/data/DataList.h"
#include "Host/data/OwningDataList.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    class BackgroundExporter : public Utils::NotCopyable
    {
    public:
        enum FileType
        {
            NativeFile = 0,
            DicomFile = 1,
        };
        // Told the data saved and the files the save wrote, the named one first (a DICOM save writes one per
        // image set).
        using Completion = std::function<void(const DataList&, const std::vector<std::string>& files)>;
        // Told why a save failed; the file was not written (a ".part" of it is removed).
        using Failure = std::function<void(const std::string& reason)>;
        // Runs on the exporter thread right before the save writes the data, which it may complete (the data is
        // the saver's alone until the save ends); a non-empty result fails the save with it as the reason.
        using Prepare = std::function<std::string(const DataList&)>;

        // What the future of a failed save holds.
        class SaveError : public std::runtime_error
        {
        public:
            SaveError(const std::string& file, const std::string& reason);
            const std::string& file() const { return m_file; }
            const std::string& reason() const { return m_reason; }

        private:
            std::string m_file;
            std::string m_reason;
        };
        // Called on the exporter thread before the next save (once); a non-empty result fails that save with
        // it as the reason. It may block to hold the save. For tests.
        using SaveHook = std::function<std::string(const std::string& name)>;

        BackgroundExporter();
        ~BackgroundExporter();

        // Creates the directory `path` and returns names for one recording: with `live` {stem.vlo, stem.bin},
        // otherwise one name, ending ".dcm" for the DICOM file type, else ".vlo". The stem is
        // path/patient + suffix + "_" + date-time + "_" + n, with n the smallest number that no file in the
        // directory begins with and that this process has not handed out, so a new recording never overwrites an
        // earlier one. An empty list, with one error line, when the directory cannot be created.
        std::vector<std::string> preparePatientFilenames(const std::string& path, const std::string& patient,
                                                         const std::string& suffix, bool live);

        // Apply to the saves queued afterwards.
        void setFileType(int type);
        int fileType() const;
        void setCompression(bool compress);
        bool compression() const;
        // Native saves wait until the file and its name are on the disk (VeltranoFile::setDurable).
        void setDurable(bool durable);
        // How a save writes its file: what the setters above hold when it is queued, unless given to saveAsync.
        struct SaveOptions
        {
            int fileType = NativeFile;
            bool compress = false;
            bool durable = false;
        };
        // What a save queued now would be written with.
        SaveOptions options() const;

        // Queues a native save of the state of a recording still being written (VeltranoFile::
        // setRecordingInProgress): sets without images that name their live image file, which a reader completes
        // with the frames that file holds. Durable, and never counted as a recording: lastRecordedFile, the
        // save hook and isBeingSaved ignore it. States are written in the order queued, ahead of the saves queued
        // before them; a save queued after a state replaces it. A failure is logged; the future holds no error.
        std::future<void> saveInProgressAsync(std::shared_ptr<const OwningDataList> data, const std::string& name);

        std::future<void> saveAsync(DataList data, const std::string& name, Completion completion = {},
                                    Failure failure = {}, Prepare prepare = {});
        // The same with the options the save was made with, whatever the setters hold now: a save tried again
        // later writes what its first try would have written.
        std::future<void> saveAsync(DataList data, const std::string& name, const SaveOptions& options,
                                    Completion completion, Failure failure, Prepare prepare);
        // Queues the save and waits for it; true on success.
        bool saveBlocking(DataList data, const std::string& name, Failure failure = {}, Prepare prepare = {});

        // Empty when recordings can be saved into the directory `path` (created when missing); otherwise why
        // not. Writes and removes a probe file, so that a folder on a read-only or full file system is found
        // before a recording's save meets it.
        static std::string checkDirectory(const std::string& path);

        // From the queueing of a save that holds `data` until its completion has returned.
        bool isBeingSaved(const Data* data) const;
        // The name of the last file saved successfully; empty before.
        std::string lastRecordedFile() const;

        static void setNextSaveHook(SaveHook hook);

    private:
        struct Job;
        // Queues a save, with the options given, else with what the setters hold at the queueing.
        std::future<void> queueSave(DataList data, const std::string& name, const std::optional<SaveOptions>& options,
                                    Completion completion, Failure failure, Prepare prepare);
        // Fixes the job's options unless given, queues it, and hands out its future.
        std::future<void> enqueue(std::unique_ptr<Job> job);
        // The loop of the saves' thread, or with `inProgress` of the states' thread.
        void run(bool inProgress);
        // Writes the job and completes it.
        void process(Job& job);
        // Writes the job's files, noting them in the job; false with the reason on failure.
        bool write(Job& job, std::string& reason);

        mutable std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<std::unique_ptr<Job>> m_queue; // guarded by m_mutex
        std::deque<std::unique_ptr<Job>> m_inProgressQueue; // guarded by m_mutex
        // The names of the states queued or being written, once per state.
        std::multiset<std::string> m_inProgressNames; // guarded by m_mutex
        std::multiset<const Data*> m_saving;      // guarded by m_mutex
        std::string m_lastRecordedFile;           // guarded by m_mutex
        int m_fileType = NativeFile;              // guarded by m_mutex
        bool m_compress = false;                  // guarded by m_mutex
        bool m_durable = false;                   // guarded by m_mutex
        bool m_stopping = false;                  // guarded by m_mutex
        std::thread m_thread;
        std::thread m_inProgressThread;
    };
}
