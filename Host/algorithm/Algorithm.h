// Algorithm: the host's base of every computation that the user starts on a selection of data. The host
// creates it, configures it, calls compute() once or more, reads status() and then collects the results with
// takeOutput(), which hands ownership of the produced data to the caller. Not synchronised: one thread at a
// time drives an algorithm (the GUI thread in the host). Its two signals are the exception: stream and worker
// threads emit them while the GUI thread connects controllers, so both are thread-safe.
#pragma once

#include "Host/config/Configurable.h"
#include "Host/data/DataList.h"
#include "Host/data/OwningDataList.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class Progress;

    class Algorithm : public Configurable
    {
    public:
        // The generic status values; subclasses define further codes of their own.
        enum Status : int
        {
            Success = 0,
            Error = 1,
        };

        Algorithm() = default;
        Algorithm(const Algorithm&) = delete;
        Algorithm& operator=(const Algorithm&) = delete;
        ~Algorithm() override;

        // Runs the computation; its outcome is reported through status().
        virtual void compute() = 0;
        // Hands over what the last compute() produced; the caller owns it. Empty by default and once taken.
        virtual OwningDataList takeOutput();
        // Where compute() reports its progress; null (the default) reports nothing. Not owned.
        virtual void setProgress(Progress* progress) { m_progress = progress; }
        Progress* progress() const { return m_progress; }
        // 0 after success; Error (1) until compute() has set anything.
        virtual int status() const { return m_status.load(); }

        // Asked before `data` leaves the data model when this algorithm was created on a list holding it: false
        // (the default) has the window close the algorithm, controller first, while the data still exists.
        virtual bool survivesDataDeletion(const Data* data);

        // How an algorithm factory created this algorithm: the full id it was registered under, its display
        // name (the last ";" segment of the menu name) and the data list it was created for. Empty for an
        // algorithm constructed directly.
        struct FactoryInfo
        {
            FactoryInfo() = default;
            FactoryInfo(std::string id, std::string name, DataList data)
                : id(std::move(id)), name(std::move(name)), data(std::move(data))
            {
            }

            std::string id;
            std::string name;
            DataList data;
        };
        const FactoryInfo& factoryInfo() const { return m_factoryInfo; }

        // A named operation the user may trigger on the algorithm besides compute (a button of a generic panel).
        // The flag marks an action that a panel shows no button for. The callable returns a status code.
        struct Action
        {
            std::string id;
            std::string name;
            bool flag = false;
            std::function<int()> callable;
        };
        // Adds an action; a second registration under the same id replaces the first in place.
        void registerAction(const std::string& id, const std::string& name, bool flag, std::function<int()> callable);
        // In registration order.
        const std::vector<Action>& actions() const { return m_actions; }
        // Runs the action and returns its status; Error for an unknown id or an action without a callable.
        int runAction(const std::string& id);

        // Where the algorithm tells of the files it writes for the user: a completed file with an empty `failure`,
        // a file it could not write (opening it, a frame, its end, its close) with the reason. `keptFrames` is -1,
        // except for a file that failed and stays on disk because a reader still gets frames from it (a cut
        // video): how many. The host's main window installs one when it takes the algorithm, so that its report
        // lists the files under the run that owns them and fails that run on a failed write; without one nothing
        // is told. Any thread.
        using FileReport =
            std::function<void(const std::string& path, const std::string& failure, long long keptFrames)>;
        // What the report should say of a file told of as written (a live recording file that was interrupted and
        // completed later, say).
        using FileNote = std::function<void(const std::string& path, const std::string& note)>;
        void setFileReport(FileReport report, FileNote note = {});
        // What setFileReport installed, for code that writes files on this algorithm's behalf (a recorder that a
        // multiple recorder drives): its files are then told as this algorithm's. Any thread.
        struct FileReceivers
        {
            FileReport report;
            FileNote note;
        };
        FileReceivers fileReceivers() const;

        // What came of one file written for the user.
        struct FileOutcome
        {
            // Empty: the file is complete. Otherwise why it could not be written.
            std::string failure;
            // A failed file kept as it was cut: the frames a reader gets from it (at least one); -1 otherwise.
            long long keptFrames = -1;
            // What the report says of a complete file besides.
            std::string note;

            static FileOutcome written(std::string note = std::string());
            // An empty reason reads "the write failed".
            static FileOutcome failed(std::string reason);
            // Without a frame a reader gets, a failed file.
            static FileOutcome cut(std::string reason, long long frames);
        };
        // The one way a file is told: to `receivers` (none: nothing is told), with `path` in the form of
        // normalisedPath. Any thread.
        static void reportFile(const FileReceivers& receivers, const std::string& path, const FileOutcome& outcome);
        // The one form in which paths of written files are told and compared: absolute, without "." or "..".
        static std::string normalisedPath(const std::string& path);

        // The job ends (the host is about to report and shut down): a file still being written is finished now,
        // as the algorithm's own stop would finish it, and told of, so that it is complete and listed before the
        // report. GUI thread, after the panels' onHostClosing (which end what a panel drives). Does nothing by
        // default.
        virtual void finishWriting();

        // Emitted by the algorithm when its output changed (a new result, a new sub-algorithm), on whatever
        // thread noticed it. The host forwards it to the algorithm's controller (onAlgorithmOutputChanged). The
        // parameters-changed signal is Configurable::signalParametersChanged.
        SignalImpl<true> signalOutputChanged;

    protected:
        void setStatus(int status) { m_status.store(status); }
        // Tells this algorithm's file report (setFileReport) of a file it wrote, cut or could not write.
        void reportFile(const std::string& path, const FileOutcome& outcome) const;

    private:
        // The factory fills m_factoryInfo when it creates the algorithm.
        friend class AlgorithmFactory;

        // Atomic: an algorithm working on a background thread reports its outcome from there.
        std::atomic<int> m_status{Error};
        Progress* m_progress = nullptr;
        FactoryInfo m_factoryInfo;
        std::vector<Action> m_actions;
        mutable std::mutex m_fileReportMutex;
        FileReport m_fileReport; // guarded by m_fileReportMutex
        FileNote m_fileNote;     // guarded by m_fileReportMutex
    };
} // namespace Veltrano
