// The handle of a function queued onto the GUI thread by QtHelpers::runOnMainThread. The function runs at
// most once, on the GUI thread. abort() may be called from any thread; once it returned true the function
// will not run.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace Veltrano
{
    class ScheduledMainThreadCommand
    {
    public:
        explicit ScheduledMainThreadCommand(std::function<void()> function) : m_function(std::move(function)) {}

        // Prevents the run; false when the function has already run, is running, or was dropped.
        bool abort();
        bool hasRun() const { return m_state.load() == Done; }
        bool isAborted() const { return m_state.load() == Aborted; }

        // Runs the function unless aborted. Called on the GUI thread by the scheduler.
        void run();
        // Marks the command as never going to run (no application object).
        void drop() { m_state.store(Dropped); }

    private:
        enum State { Pending, Running, Done, Aborted, Dropped };
        std::atomic<int> m_state{Pending};
        std::function<void()> m_function;
    };
}
