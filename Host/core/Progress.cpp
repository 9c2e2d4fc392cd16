// Progress: the indicators live in a block shared with the tasks, so that a task outliving its display
// removes nothing and touches no freed memory.
#include "Host/core/Progress.h"

#include <algorithm>
#include <utility>

namespace Veltrano
{
    namespace
    {
        // Tasks refer to an entry by its id, not its position, which shifts when an older entry is
        // removed.
        struct Entry
        {
            uint64_t id = 0;
            Progress::TaskState state;
        };
    } // namespace

    // The state that a display and its tasks own together; it is freed when the last of them lets
    // go.
    struct Progress::Task::Shared
    {
        std::mutex mutex;
        bool alive = true;                    // guarded by mutex
        // Starts at 1 because an id of 0 marks a task that shows nothing.
        uint64_t nextId = 1;                  // guarded by mutex
        std::vector<Entry> shown;             // guarded by mutex
        std::vector<std::string> history;     // guarded by mutex
        // Guarded by mutex; copied out and called without it.
        std::function<void(const std::string&, int, int)> observer;

        // The caller holds the mutex, and may use the pointer only while holding it: adding or
        // erasing an entry can move the others.
        Entry* find(uint64_t id)
        {
            auto it = std::find_if(shown.begin(), shown.end(), [&](const Entry& e) { return e.id == id; });
            return it == shown.end() ? nullptr : &*it;
        }
    };

    std::shared_ptr<Progress::Task::Shared> Progress::makeShared()
    {
        return std::make_shared<Task::Shared>();
    }

    Progress::~Progress()
    {
        // The guard unlocks at the end of this body, before m_shared is destroyed, so the mutex
        // still exists then. Tasks that remain keep the block but no longer find their entry.
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->alive = false;
        m_shared->shown.clear();
        m_shared->observer = nullptr;
    }

    Progress::Task Progress::addBusyIndicator(const std::string& text)
    {
        // With 0 steps, advance() never raises the done count, though it still calls the observer.
        return addTask(0, text);
    }

    Progress::Task Progress::addTask(int steps, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        const uint64_t id = m_shared->nextId++;
        Entry entry;
        entry.id = id;
        entry.state.text = text;
        entry.state.steps = std::max(steps, 0);
        m_shared->shown.push_back(std::move(entry));
        // The history keeps the text after the task has gone; nothing here removes from it.
        m_shared->history.push_back(text);
        return Task(m_shared, id);
    }

    void Progress::cancel()
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // Marks just the tasks shown at this moment; one added later starts as not cancelled.
        // Nothing is interrupted: a job has to ask cancelled() itself.
        for (Entry& entry : m_shared->shown)
            entry.state.cancelled = true;
    }

    void Progress::setStepObserver(std::function<void(const std::string&, int, int)> observer)
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->observer = std::move(observer);
    }

    std::vector<std::string> Progress::shownIndicators() const
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        std::vector<std::string> out;
        for (const Entry& entry : m_shared->shown)
            out.push_back(entry.state.text);
        return out;
    }

    std::vector<Progress::TaskState> Progress::shownTasks() const
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        std::vector<TaskState> out;
        for (const Entry& entry : m_shared->shown)
            out.push_back(entry.state);
        return out;
    }

    std::vector<std::string> Progress::indicatorHistory() const
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->history;
    }

    Progress::Task::Task(Task&& other) noexcept : m_shared(std::move(other.m_shared)), m_id(other.m_id)
    {
        // The moved-from task must lose its id as well, since active() looks at the id alone.
        other.m_id = 0;
    }

    Progress::Task& Progress::Task::operator=(Task&& other) noexcept
    {
        if (this != &other)
        {
            // The task's own indicator goes first; once its id was overwritten, nothing could
            // remove that entry before the display ends.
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
            // The inner scope releases the lock before m_shared.reset() below, which may drop the
            // last reference and destroy the mutex with the block.
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            auto& shown = m_shared->shown;
            shown.erase(std::remove_if(shown.begin(), shown.end(), [&](const Entry& e) { return e.id == m_id; }),
                        shown.end());
        }
        m_id = 0;
        m_shared.reset();
    }

    void Progress::Task::advance(int steps)
    {
        if (m_id == 0 || !m_shared || steps <= 0)
            return;
        std::function<void(const std::string&, int, int)> observer;
        TaskState state;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            Entry* entry = m_shared->find(m_id);
            if (!entry)
                return;
            // With 10 steps and 8 done, advance(5) finds 2 left and stops at 10.
            const int left = entry->state.steps - entry->state.done;
            entry->state.done += std::min(steps, std::max(left, 0));
            state = entry->state;
            // State and observer are copied under the lock and used after it, so the observer may
            // call back into the display. In return, an observer just replaced may still get a
            // call, and calls from two advancing threads may arrive out of order.
            observer = m_shared->observer;
        }
        if (observer)
            observer(state.text, state.done, state.steps);
    }

    bool Progress::Task::cancelled() const
    {
        if (m_id == 0 || !m_shared)
            return false;
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // No entry is found once the display has been destroyed, which reads as not cancelled.
        Entry* entry = m_shared->find(m_id);
        return entry && entry->state.cancelled;
    }
} // namespace Veltrano
