// Progress: the host's progress display as code sees it. Long waits show a busy indicator (a text with an
// endless bar) for as long as the returned task lives. The stand-in draws nothing: it keeps the texts shown now
// and every text ever shown, in order, so that a script or a test can tell what the user saw. Thread-safe.
#pragma once

#include <cstdint>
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
        // its display: its removal then does nothing.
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

        private:
            friend class Progress;
            struct Shared;
            Task(std::shared_ptr<Shared> shared, uint64_t id) : m_shared(std::move(shared)), m_id(id) {}

            std::shared_ptr<Shared> m_shared;
            uint64_t m_id = 0;
        };

        // Shows a busy indicator with the text until the returned task goes.
        Task addBusyIndicator(const std::string& text);

        // The texts shown now, oldest first.
        std::vector<std::string> shownIndicators() const;
        // Every text shown so far, in order.
        std::vector<std::string> indicatorHistory() const;

    private:
        std::shared_ptr<Task::Shared> m_shared = makeShared();
        static std::shared_ptr<Task::Shared> makeShared();
    };
} // namespace Veltrano
