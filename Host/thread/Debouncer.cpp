// Debouncer: one state shared with the scheduled commands, so that a command queued before the debouncer ended
// finds it dead instead of dangling.
#include "Host/thread/Debouncer.h"

#include "Host/thread/MainThread.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <algorithm>

namespace Veltrano
{
    struct Debouncer::State : std::enable_shared_from_this<Debouncer::State>
    {
        using Clock = std::chrono::steady_clock;

        std::mutex mutex;
        std::condition_variable idle;
        std::function<void()> function;
        int delayMs = 0;
        bool fixedDelay = true;
        int fpsLimit = 0;
        bool alive = true;
        bool running = false;
        int runs = 0;
        std::shared_ptr<ScheduledMainThreadCommand> pending;  // the scheduled, not yet started run
        std::optional<Clock::time_point> lastStart;

        // With the mutex held.
        int waitMs(bool immediately) const
        {
            int wait = immediately ? 0 : delayMs;
            if (fpsLimit > 0 && lastStart)
            {
                const auto gap = std::chrono::milliseconds(1000 / fpsLimit);
                const auto since = Clock::now() - *lastStart;
                if (since < gap)
                    wait = std::max<int>(
                        wait, static_cast<int>(
                                  std::chrono::ceil<std::chrono::milliseconds>(gap - since).count()));
            }
            return wait;
        }

        void schedule(int wait)
        {
            std::weak_ptr<State> weak = shared_from_this();
            pending = QtHelpers::runOnMainThread(
                [weak] {
                    if (auto self = weak.lock())
                        self->fire();
                },
                wait);
        }

        void fire()
        {
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!alive)
                    return;
                pending.reset();
                running = true;
                lastStart = Clock::now();
                f = function;
            }
            if (f)
                f();
            {
                std::lock_guard<std::mutex> lock(mutex);
                running = false;
                ++runs;
            }
            idle.notify_all();
        }
    };

    Debouncer::Debouncer(std::function<void()> function, int delayMs, bool fixedDelay)
        : m_state(std::make_shared<State>())
    {
        m_state->function = std::move(function);
        m_state->delayMs = std::max(0, delayMs);
        m_state->fixedDelay = fixedDelay;
    }

    Debouncer::~Debouncer()
    {
        std::function<void()> function;
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->alive = false;
        if (m_state->pending)
            m_state->pending->abort();
        m_state->pending.reset();
        auto* app = QCoreApplication::instance();
        const bool onGuiThread = !app || QThread::currentThread() == app->thread();
        // On the GUI thread a running function is our caller: waiting would never end.
        if (!onGuiThread)
            m_state->idle.wait(lock, [this] { return !m_state->running; });
        // The function's captures go now, not whenever the last queued command lets go of the state.
        function.swap(m_state->function);
        lock.unlock();
    }

    void Debouncer::run(bool immediately)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->alive)
            return;
        if (m_state->pending)
        {
            if (m_state->fixedDelay && !immediately)
                return;
            // Restart the wait (or shorten it); a command that already started cannot be aborted and then
            // picks up this request itself.
            if (!m_state->pending->abort())
                return;
        }
        m_state->schedule(m_state->waitMs(immediately));
    }

    void Debouncer::setFpsLimit(int fps)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->fpsLimit = std::max(0, fps);
    }

    int Debouncer::numRuns() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->runs;
    }
}
