/*
 * Keeps the failure list and the run records of one session, and answers questions about runs and
 * streams from them. failRun() and failUsage() set their own mark and then pass the text to
 * fail(), which stores it and writes it to stderr; guarded() turns an exception into a failRun().
 * Run numbers start at 1 while the containers start at 0, so addRun() must have added a run before
 * runName(), runOwner() or guarded() is called with its number.
 */
#include "Host/app/SessionState.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/app/ShutdownSignals.h"
#include "Host/config/Properties.h"
#include "Host/core/EscapedLine.h"
#include "Host/core/Log.h"
#include "Host/core/LogOwner.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/DataController.h"
#include "Stream/core/Stream.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace Veltrano
{
    SessionState::SessionState(JobOptions jobOptions, ShutdownSignals& shutdownSignals)
        : options(std::move(jobOptions)), shutdown(shutdownSignals)
    {
    }

    int SessionState::endSignal() const
    {
        return ShutdownSignals::received();
    }

    // Defined here, where MainWindowBase is a complete type: the header only declares it, and the
    // unique_ptr needs the full type to delete the window.
    SessionState::~SessionState() = default;

    void SessionState::print(const std::string& line)
    {
        // Names in the report may come from outside the process (a stream named after a peer's device).
        if (!options.json)
            output.write(String::escapedLine(line) + "\n");
    }

    void SessionState::fail(const std::string& line)
    {
        failures.push_back(line);
        ReportOutput::writeWhole(stderr, "veltrano-host: " + String::escapedLine(line) + "\n");
    }

    void SessionState::failRun(int index, const std::string& line)
    {
        // A number without a record still gets its failure reported. With two runs, 1 and 2 clear
        // runs[0].ok and runs[1].ok, while 0 and 3 mark nothing.
        if (index >= 1 && index <= static_cast<int>(runs.size()))
            runs[index - 1].ok = false;
        fail(line);
    }

    void SessionState::failUsage(const std::string& line)
    {
        usageFailed = true;
        fail(line);
    }

    std::string SessionState::runName(int index) const
    {
        const RunRecord& r = runs[index - 1];
        return "run " + std::to_string(index) + " (" + (r.kind == JobOptions::Step::Kind::Load ? "load " : "") + r.id +
               ")";
    }

    void SessionState::addRun(RunRecord record)
    {
        runs.push_back(std::move(record));
        // A deque keeps its elements in place when it grows at the end; in a vector the addresses
        // handed out by runOwner() could change.
        runOwners.emplace_back();
    }

    const void* SessionState::runOwner(int index) const
    {
        return &runOwners[static_cast<size_t>(index - 1)];
    }

    bool SessionState::guarded(int index, const std::string& what, const std::function<void()>& step)
    {
        std::string reason;
        try
        {
            // Unwinding ends this scope before a catch block is entered, so the error line below
            // is logged outside it.
            LogOwner::Scope scope(runOwner(index));
            step();
            return true;
        }
        catch (const std::exception& e)
        {
            reason = e.what();
        }
        catch (...)
        {
            reason = "an exception of unknown type";
        }
        // Looked up after the step, because a step that adds a run may reallocate the vector and
        // leave an earlier reference dangling.
        const RunRecord& run = runs[index - 1];
        VELTRANO_LOG(4, "Host",
                     (run.kind == JobOptions::Step::Kind::Load ? "Load " : "Algorithm ")
                         << run.id << ": " << what << " threw: " << reason);
        failRun(index, runName(index) + " failed: " + what + " threw: " + reason);
        return false;
    }

    AlgorithmController* SessionState::liveController(const RunRecord& run) const
    {
        // Only addresses are compared, since the recorded pointer may refer to a destroyed
        // controller and must not be dereferenced before a match.
        for (const auto& c : window->controllers())
            if (c.get() == run.controller)
                return run.controller;
        return nullptr;
    }

    Algorithm* SessionState::liveAlgorithm(const RunRecord& run) const
    {
        for (const auto& a : window->algorithms())
            if (a.get() == run.algorithm)
                return run.algorithm;
        return nullptr;
    }

    bool SessionState::isPlaced(const DataController* controller) const
    {
        const auto& placed = window->dataControllers();
        return std::any_of(placed.begin(), placed.end(), [&](const auto& c) { return c.get() == controller; });
    }

    std::optional<double> SessionState::expectedRate(const StreamRecord& record) const
    {
        // With an --expect-rate of 30 for the run, the stream is not asked at all, and 30 wins
        // over an "fps" of 25.
        if (!record.settingsTaken && options.expectedRates.find(record.run) == options.expectedRates.end())
        {
            Properties settings;
            record.stream->configuration(&settings);
            double fps = 0.0;
            if (settings.param("fps", fps) && fps > 0)
                record.settingsRate = fps;
            // Set even when "fps" is absent or not above 0, so the empty answer is kept too and
            // the stream is not asked again.
            record.settingsTaken = true;
        }
        return knownExpectedRate(record);
    }

    std::optional<double> SessionState::knownExpectedRate(const StreamRecord& record) const
    {
        auto it = options.expectedRates.find(record.run);
        if (it != options.expectedRates.end())
            return it->second;
        return record.settingsRate;
    }
} // namespace Veltrano
