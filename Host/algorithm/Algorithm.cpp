/*
 * Supplies the parts of an algorithm that do not depend on what it computes: default hooks, the
 * telling of written files and a list of actions found by id. An outcome built by written, failed
 * or cut goes through reportFile, which turns it into calls on a copied pair of receivers. The
 * mutex covers that pair only; the action list has no lock.
 */
#include "Host/algorithm/Algorithm.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace Veltrano
{
    Algorithm::~Algorithm() = default;

    OwningDataList Algorithm::takeOutput()
    {
        return {};
    }

    // Both receivers change under one lock, so a concurrent fileReceivers() cannot pair a new
    // report with an old note. Omitting the note clears an earlier one.
    void Algorithm::setFileReport(FileReport report, FileNote note)
    {
        std::lock_guard<std::mutex> lock(m_fileReportMutex);
        m_fileReport = std::move(report);
        m_fileNote = std::move(note);
    }

    Algorithm::FileReceivers Algorithm::fileReceivers() const
    {
        std::lock_guard<std::mutex> lock(m_fileReportMutex);
        return FileReceivers{m_fileReport, m_fileNote};
    }

    void Algorithm::finishWriting() {}

    Algorithm::FileOutcome Algorithm::FileOutcome::written(std::string note)
    {
        FileOutcome outcome;
        outcome.note = std::move(note);
        return outcome;
    }

    Algorithm::FileOutcome Algorithm::FileOutcome::failed(std::string reason)
    {
        FileOutcome outcome;
        // An empty failure means a complete file, so an empty reason must be replaced here or the
        // failure would be told as a success.
        outcome.failure = reason.empty() ? std::string("the write failed") : std::move(reason);
        return outcome;
    }

    Algorithm::FileOutcome Algorithm::FileOutcome::cut(std::string reason, long long frames)
    {
        FileOutcome outcome = failed(std::move(reason));
        // A count of 0 or less becomes -1, which leaves a plain failure; 120 stays 120.
        outcome.keptFrames = frames > 0 ? frames : -1;
        return outcome;
    }

    std::string Algorithm::normalisedPath(const std::string& path)
    {
        if (path.empty())
            return path;
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        // Works on the text alone: in /data, "out/../a.avi" becomes "/data/a.avi", and symbolic
        // links are not followed. If absolute() fails, the path is normalised as given and may
        // stay relative.
        return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
    }

    void Algorithm::reportFile(const FileReceivers& receivers, const std::string& path, const FileOutcome& outcome)
    {
        const std::string told = normalisedPath(path);
        if (receivers.report)
            receivers.report(told, outcome.failure, outcome.failure.empty() ? -1 : outcome.keptFrames);
        // The note follows the report and is dropped for a failed file, whose reason has already
        // been told.
        if (outcome.failure.empty() && !outcome.note.empty() && receivers.note)
            receivers.note(told, outcome.note);
    }

    void Algorithm::reportFile(const std::string& path, const FileOutcome& outcome) const
    {
        // The receivers are called outside the lock: they take locks of their own.
        reportFile(fileReceivers(), path, outcome);
    }

    bool Algorithm::survivesDataDeletion(const Data*)
    {
        return false;
    }

    void Algorithm::registerAction(const std::string& id, const std::string& name, bool flag,
                                   std::function<int()> callable)
    {
        auto existing = std::find_if(m_actions.begin(), m_actions.end(), [&](const Action& a) { return a.id == id; });
        Action action{id, name, flag, std::move(callable)};
        if (existing != m_actions.end())
            *existing = std::move(action);
        else
            m_actions.push_back(std::move(action));
    }

    int Algorithm::runAction(const std::string& id)
    {
        auto action = std::find_if(m_actions.begin(), m_actions.end(), [&](const Action& a) { return a.id == id; });
        // The callable is checked too, because calling an empty std::function throws.
        if (action == m_actions.end() || !action->callable)
            return Error;
        // A copy: the action may register actions itself.
        std::function<int()> callable = action->callable;
        return callable();
    }
} // namespace Veltrano
