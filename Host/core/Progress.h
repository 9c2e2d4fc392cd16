// Progress: the host's progress display as code sees it. Long waits show a busy indicator (a text with an
// endless bar) for as long as the returned task lives; long jobs show a task with a number of steps that they
// advance, and the user may cancel it (the button below the bar), which the job sees on its task. The stand-in
// draws nothing: it keeps the tasks shown now and every text ever shown, in order, so that a script or a test
// can tell what the user saw, and it offers the cancel button as cancel(). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano
{
    class Progress
    {
    public:
        Progress() = default;
        Progress(const Progress&) = delete;
        Progress& operator=(const Progress&) = delete;
        ~Progress();

        // One shown indicator; destroying (or resetting) it removes the indicator. Movable. A task may outlive
        // its display: its removal then does nothing, and it reads as not cancelled.
        class Task
        {
        public:
            Task() = default;
            Task(Task&& other) noexcept;
            Task& operator=(Task&& other) noexcept;
            Task(const Task&) = delete;
            Task& operator=(const Task&) = delete;
            ~Task();

            // Removes the indicator now; a second call does nothing.
            void reset();
            bool active() const { return m_id != 0; }

            // Counts `steps` more steps done (never beyond the task's total), then tells the step observer.
            // Nothing for a removed task.
            void advance(int steps = 1);
            // Whether the user cancelled the task; false for a removed one.
            bool cancelled() const;

        private:
            friend class Progress;
            struct Shared;
            Task(std::shared_ptr<Shared> shared, uint64_t id) : m_shared(std::move(shared)), m_id(id) {}

            std::shared_ptr<Shared> m_shared;
            uint64_t m_id = 0;
        };

        // What the display shows of one task.
        struct TaskState
        {
            std::string text;
            int steps = 0;  // 0: a busy indicator
            int done = 0;
            bool cancelled = false;
        };

        // Shows a busy indicator with the text until the returned task goes.
        Task addBusyIndicator(const std::string& text);
        // Shows a task of `steps` steps (negative counts as 0) with the text until the returned task goes.
        Task addTask(int steps, const std::string& text);

        // The cancel button: every task shown now reads as cancelled from here on.
        void cancel();

        // Called on the advancing thread after every advance, without the display's lock held (so it may call
        // cancel()), with the task's text, its steps done and its total. Replaces the previous observer; an
        // empty function removes it.
        void setStepObserver(std::function<void(const std::string& text, int done, int steps)> observer);

        // The texts shown now, oldest first.
        std::vector<std::string> shownIndicators() const;
        // The tasks shown now, oldest first.
        std::vector<TaskState> shownTasks() const;
        // Every text shown so far, in order.
        std::vector<std::string> indicatorHistory() const;

    private:
        std::shared_ptr<Task::Shared> m_shared = makeShared();
        static std::shared_ptr<Task::Shared> makeShared();
    };
} // namespace Veltrano
