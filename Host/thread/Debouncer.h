// Debouncer: runs a function later on the GUI thread, once for any number of requests made before it runs,
// and no more often than a rate limit allows. run() may be called from any thread, also with locks held: it
// never calls the function itself, not even on the GUI thread, it only schedules a run
// (QtHelpers::runOnMainThread). Destroying the debouncer cancels a pending run; a run() racing with the
// destruction schedules nothing, and when the destruction happens off the GUI thread while the function runs
// there, it waits for the function to return. Destroy it on the GUI thread from within its own function only
// if nothing else runs it then.
#pragma once

#include <functional>
#include <memory>

namespace Veltrano
{
    class Debouncer
    {
    public:
        // delayMs: how long after a request the function runs (0: as soon as the GUI thread gets to it).
        // fixedDelay true: the first request arms a single timer that later requests do not re-arm, so a
        // steady stream of requests still gets a run every delayMs; false: each request restarts the wait,
        // so the function runs once the requests have paused for delayMs.
        Debouncer(std::function<void()> function, int delayMs = 0, bool fixedDelay = true);
        ~Debouncer();
        Debouncer(const Debouncer&) = delete;
        Debouncer& operator=(const Debouncer&) = delete;

        // Requests a run. immediately: skip the delay (the run still happens later, within the rate limit).
        void run(bool immediately = false);

        // At most `fps` runs a second: a run comes at least 1000 / fps ms after the previous one started. 0 (the
        // default) sets no limit.
        void setFpsLimit(int fps);

        // Runs completed so far.
        int numRuns() const;

    private:
        struct State;
        std::shared_ptr<State> m_state;
    };
}
