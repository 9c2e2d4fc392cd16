// Progress: the indicators live in a block shared with the tasks, so that a task outliving its display
// removes nothing and touches no freed memory.
#include "Host/core/Progress.h"

#include <algorithm>
#include <utility>

namespace Veltrano
{
    struct Progress::Task::Shared
    {
        std::mutex mutex;
        bool alive = true;                                   // guarded by mutex
        uint64_t nextId = 1;                                 // guarded by mutex
        std::vector<std::pair<uint64_t, std::string>> shown; // guarded by mutex
        std::vector<std::string> history;                    // guarded by mutex
    };

    std::shared_ptr<Progress::Task::Shared> Progress::makeShared()
    {
        return std::make_shared<Task::Shared>();
    }

    Progress::~Progress()
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->alive = false;
        m_shared->shown.clear();
    }

    Progress::Task Progress::addBusyIndicator(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        const uint64_t id = m_shared->nextId++;
        m_shared->shown.emplace_back(id, text);
        m_shared->history.push_back(text);
        return Task(m_shared, id);
    }

    std::vector<std::string> Progress::shownIndicators() const
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        std::vector<std::string> out;
        for (const auto& entry : m_shared->shown)
            out.push_back(entry.second);
        return out;
    }

    std::vector<std::string> Progress::indicatorHistory() const
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->history;
    }

    Progress::Task::Task(Task&& other) noexcept : m_shared(std::move(other.m_shared)), m_id(other.m_id)
    {
        other.m_id = 0;
    }

    Progress::Task& Progress::Task::operator=(Task&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            m_shared = std::move(other.m_shared);
            m_id = other.m_id;
            other.m_id = 0;
        }
        return *this;
    }

    Progress::Task::~Task()
    {
        reset();
    }

    void Progress::Task::reset()
    {
        if (m_id == 0 || !m_shared)
            return;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            auto& shown = m_shared->shown;
            shown.erase(std::remove_if(shown.begin(), shown.end(), [&](const auto& e) { return e.first == m_id; }),
                        shown.end());
        }
        m_id = 0;
        m_shared.reset();
    }
} // namespace Veltrano
