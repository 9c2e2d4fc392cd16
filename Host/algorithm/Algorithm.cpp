#include "Host/algorithm/Algorithm.h"

#include <algorithm>

namespace Veltrano
{
    Algorithm::~Algorithm() = default;

    OwningDataList Algorithm::takeOutput()
    {
        return {};
    }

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

    void Algorithm::reportWrittenFile(const std::string& path, const std::string& note) const
    {
        tellFileReport(path, std::string(), -1, note);
    }

    void Algorithm::reportFailedFile(const std::string& path, const std::string& reason) const
    {
        tellFileReport(path, reason.empty() ? std::string("the write failed") : reason, -1, std::string());
    }

    void Algorithm::reportCutFile(const std::string& path, const std::string& reason, long long frames) const
    {
        tellFileReport(path, reason.empty() ? std::string("the write failed") : reason, frames, std::string());
    }

    void Algorithm::tellFileReport(const std::string& path, const std::string& failure, long long keptFrames,
                                   const std::string& note) const
    {
        // Called outside the lock: the receiver takes a lock of its own.
        const FileReceivers receivers = fileReceivers();
        if (receivers.report)
            receivers.report(path, failure, keptFrames);
        if (failure.empty() && !note.empty() && receivers.note)
            receivers.note(path, note);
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
        if (action == m_actions.end() || !action->callable)
            return Error;
        // A copy: the action may register actions itself.
        std::function<int()> callable = action->callable;
        return callable();
    }
} // namespace Veltrano
