// SessionState: what the job's steps, the final loop, the report and the shutdown of one host session share:
// the main window, the record of each run and of each stream that reached the data model, and the failures.
// GUI thread only, except the frame counters, which the streams' own threads increment.
#pragma once

#include "Host/app/JobOptions.h"
#include "Host/app/ReportOutput.h"

#include <QElapsedTimer>
#include <QJsonObject>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class Algorithm;
    class AlgorithmController;
    class Data;
    class DataController;
    class MainWindowBase;
    class ShutdownSignals;
    class SignalConnection;
    class Stream;

    struct SessionState
    {
        struct StreamRecord
        {
            Stream* stream = nullptr;
            int run = 0;
            std::shared_ptr<std::atomic<uint64_t>> frames = std::make_shared<std::atomic<uint64_t>>(0);
            std::shared_ptr<SignalConnection> connection;
            std::vector<std::string> handlerIds;
            // Frame counts at the start of the final loop and at the last per-second report.
            uint64_t framesAtLoopStart = 0;
            uint64_t framesAtLastSample = 0;
            bool runningAtLoopStart = false;
            bool presentAtLoopStart = false;
            // When a stream joined during the final loop: seconds into it; its rate counts from there.
            double joinedAt = 0.0;
            // The "fps" setting, once taken (expectedRate): asking a stream for its settings may cost a round trip
            // to a peer, so it is asked once.
            mutable bool settingsTaken = false;
            mutable std::optional<double> settingsRate;
        };

        struct RunRecord
        {
            int index = 0;
            JobOptions::Step::Kind kind = JobOptions::Step::Kind::Run;
            std::string id; // algorithm id, or the loaded path
            Algorithm* algorithm = nullptr;
            AlgorithmController* controller = nullptr;
            std::string controllerFactory;
            std::vector<DataController*> dataControllers;
            std::vector<std::string> dataControllerNames;
            std::vector<Data*> outputs;
            bool ok = true;
            // The algorithm's status right after its creation, and whether the host itself called its compute
            // (through the generic panel, its IO controller or directly). A status still at its first value
            // after a compute the host did not see means the algorithm was never computed: no outcome yet.
            int statusAtCreation = 0;
            bool computedByHost = false;
            // What the run adds to its entry of the JSON report.
            QJsonObject extra;
        };

        // `shutdown` outlives this object.
        SessionState(JobOptions jobOptions, ShutdownSignals& shutdown);
        ~SessionState();
        SessionState(const SessionState&) = delete;
        SessionState& operator=(const SessionState&) = delete;

        // One line of the text report (none with --json), escaped, into `output`.
        void print(const std::string& line);
        // One failure: kept for the report as it was given (the JSON report escapes it as JSON) and written
        // escaped as one "veltrano-host:" line on stderr.
        void fail(const std::string& line);
        // A failure of run `index` (1-based): the run is marked failed.
        void failRun(int index, const std::string& line);
        // A misuse of the job language found only once the job runs (a slot that is not the controller's own):
        // a failure that ends the job with exit code 2, as a bad argument does.
        void failUsage(const std::string& line);
        // "run N (ID)", "run N (load PATH)".
        std::string runName(int index) const;

        // Appends a run (its index runs.size() + 1) with an owner (LogOwner) of its own.
        void addRun(RunRecord record);
        // Run `index`'s owner: what the host does for the run, and what that makes, logs for the run (ErrorLog
        // counts it to the run). Stable while runs are added.
        const void* runOwner(int index) const;

        // Runs `step` at the host's boundary, for run `index` (in its owner's LogOwner::Scope): an exception is
        // logged and turned into a failure of run `index`.
        bool guarded(int index, const std::string& what, const std::function<void()>& step);

        // The run's controller and algorithm while the window still owns them, else null: a controller may
        // close its algorithm (MainWindowBase::closeAlgorithm), which destroys both.
        AlgorithmController* liveController(const RunRecord& run) const;
        Algorithm* liveAlgorithm(const RunRecord& run) const;
        // Whether the window still holds the data controller (it may have been removed with its data).
        bool isPlaced(const DataController* controller) const;

        // The rate a stream must reach: its run's --expect-rate, else its "fps" setting; none otherwise. The
        // setting is taken from the stream at the first call and kept.
        std::optional<double> expectedRate(const StreamRecord& record) const;
        // The same without asking the stream: the --expect-rate, or the setting once taken; none before. The
        // once-a-second report uses it, so that a stream whose settings come from a peer (a remote stream
        // asks its server, and waits for it) never holds up the GUI thread while the job runs.
        std::optional<double> knownExpectedRate(const StreamRecord& record) const;

        // The signal (SIGINT, SIGTERM, SIGHUP) that asked the job to end, 0 while none has. From then on no
        // further step and no final loop runs, and the job's waits end early; the end itself (saves, report,
        // shutdown) runs as usual.
        int endSignal() const;

        const JobOptions options;
        // Where the report goes: standard output.
        ReportOutput output;
        // Its requested() ends the event loop the job is waiting in.
        ShutdownSignals& shutdown;
        std::unique_ptr<MainWindowBase> window;
        std::vector<std::unique_ptr<StreamRecord>> streams;
        std::vector<RunRecord> runs;
        // One per run, by index - 1: their addresses are the runs' owners (runOwner()).
        std::deque<char> runOwners;
        // The run that what reaches the data model now belongs to (1-based); 0 outside of runs and loads.
        int currentRun = 0;
        // The final loop's clock, valid once it runs, and its length once it has run.
        QElapsedTimer loopClock;
        double finalLoopSeconds = 0.0;
        std::vector<std::string> failures;
        // Set by failUsage(): no further step runs and the exit code is 2.
        bool usageFailed = false;
    };
} // namespace Veltrano
