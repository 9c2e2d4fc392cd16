// The stream's state machine and its worker loop.
// Locks, in this order: m_announceMutex (recursive) is held from a state change until its announcement has
// been emitted, so that announcements follow the order of the changes: without it, a request claimed right
// after a transition ended could announce its entry before that transition's final announcement. It is never
// held while a transition or doWork() runs on the worker. m_stateMutex is held only to read or write the state,
// the queued job and the pending future. m_workerMutex guards only the creation of the worker and takes
// m_stateMutex inside it, never the other way round. m_wakeMutex is held only to set or test the worker's wake
// flags (and by the worker while it waits on them); nothing else is taken inside it.
#include "Stream/core/Stream.h"

#include "Host/core/Log.h"
#include "Host/core/String.h"
#include "Host/gl/Context.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlFunctions.h"
#include "Host/thread/StoppableThread.h"
#include "Host/thread/ThreadName.h"
#include "Stream/core/StreamUtils.h"

#include <algorithm>
#include <tuple>

namespace Veltrano
{
    namespace
    {
        const char* const logCategory = "Stream";

        std::shared_future<bool> makeBooleanFuture(bool value)
        {
            std::promise<bool> promise;
            promise.set_value(value);
            return promise.get_future().share();
        }

        // The frame the old-style caller hands in stays theirs: receivers may keep what they get, so they get
        // a copy.
        std::tuple<std::shared_ptr<const StreamData>> signalArgumentConversionToNew(const StreamData& data)
        {
            return std::tuple<std::shared_ptr<const StreamData>>(std::shared_ptr<const StreamData>(data.clone()));
        }

        std::tuple<const StreamData&> signalArgumentConversionToOld(const std::tuple<std::shared_ptr<const StreamData>>& args)
        {
            return std::tuple<const StreamData&>(*std::get<0>(args));
        }

        bool contains(const std::vector<Stream::State>& states, Stream::State state)
        {
            return std::find(states.begin(), states.end(), state) != states.end();
        }
    }

    Stream::Stream(const std::string& name)
        : Data(name)
        , Configurable()
        , signalStreamDataDeprecated(signalStreamData, signalArgumentConversionToNew, signalArgumentConversionToOld)
        , m_idleSleep(10000)
    {
        m_fps.setRounding(1);
        m_fps.connect(this);
    }

    Stream::~Stream()
    {
        switch (currentState())
        {
        case Closed:
            break;
        case Opening:
            VELTRANO_LOG(4, logCategory, "Stream destructed while opening; it was probably hanging");
            break;
        case Starting:
            VELTRANO_LOG(4, logCategory, "Stream destructed while starting; it was probably hanging");
            break;
        default:
            VELTRANO_LOG(4, logCategory,
                         "Stream not closed while destructing; did you forget to call YOURSTREAM::close() in the destructor?");
            break;
        }
        // The members go in reverse order: the meter disconnects, then the worker is stopped and joined while
        // the state, the queue and the signals it uses still exist. A job still queued is dropped with its
        // promise. The stop is requested here already, so that a worker waiting for a far-off doWork() time
        // (a low rate) is woken rather than waited for.
        {
            std::lock_guard<std::mutex> lock(m_workerMutex);
            if (m_workerThread)
                m_workerThread->requestStop();
        }
        wakeWorker();
    }

    void Stream::closeAfterTransitionsEnd()
    {
        // Each wait answers with the transition's end; bounded, in case other threads keep starting new ones.
        for (int settled = 0; settled < 8; ++settled)
        {
            const State state = currentState();
            if (state == Opening || state == Starting || state == Resuming)
                openAsync().wait();
            else if (state == Pausing)
                pauseAsync().wait();
            else if (state == Stopping)
                stopAsync().wait();
            else if (state == Closing)
                closeAsync().wait();
            else
                break;
        }
        closeAsync().wait();
    }

    int Stream::matrixConvention() const { return 1; }

    Geometry::AlignedBox Stream::bounds() const { return Geometry::AlignedBox(); }

    std::string Stream::describe() const
    {
        std::string rate = String::fromDouble(m_fps.fps());
        if (rate.find('.') == std::string::npos)
            rate += ".0";
        else if (rate.back() == '.')
            rate += "0";
        return stateToString(currentState()) + " | " + rate + " Hz";
    }

    Stream::ThreadingMode Stream::threadingMode() const
    {
        m_supportsAsyncOperationCalled = false;
        const bool result = const_cast<Stream*>(this)->supportsAsyncOperation();
        if (!m_supportsAsyncOperationCalled)
            VELTRANO_LOG(3, logCategory,
                         "Stream uses deprecated method 'supportsAsyncOperation' ("
                             << (result ? "true" : "false")
                             << ") that does not have any effect. The ThreadingMode should be used instead to "
                                "explicitly specify if the stream runs a worker thread.");
        return ThreadingMode::WorkerThread;
    }

    bool Stream::supportsAsyncOperation()
    {
        m_supportsAsyncOperationCalled = true;
        return true;
    }

    bool Stream::supportsPausing() const { return false; }

    bool Stream::reset() { return false; }

    bool Stream::isRunning() const { return isStateOneOf({Starting, Running}); }

    std::string Stream::uuid() { return {}; }

    bool Stream::createDefaultStreamController() { return true; }

    bool Stream::pauseImpl() { return false; }

    bool Stream::resumeImpl() { return false; }

    bool Stream::workerThreadRequiresOpenGl() const { return false; }

    bool Stream::worksWhilePaused() const { return false; }

    std::shared_future<bool> Stream::openAsync()
    {
        startThreadIfNeeded();
        std::unique_lock<std::recursive_mutex> claim;
        if (auto answer = checkAndHoldClaim(claim, {Paused, Running, Open}, {Resuming, Starting, Opening}, {Closed}))
            return *answer;
        return attemptStateChange([this] { return openImpl(); }, Opening, Open, Closed, std::move(claim));
    }

    std::shared_future<bool> Stream::startAsync()
    {
        startThreadIfNeeded();
        std::unique_lock<std::recursive_mutex> claim;
        if (auto answer = checkAndHoldClaim(claim, {Running}, {Starting}, {Open, Closed}))
            return *answer;
        const bool wasClosed = currentState() == Closed;
        return attemptStateChange([this, wasClosed] { return compositeStart(wasClosed); }, Starting, Running, Open,
                                  std::move(claim));
    }

    std::shared_future<bool> Stream::pauseAsync()
    {
        std::unique_lock<std::recursive_mutex> claim;
        if (auto answer = checkAndHoldClaim(claim, {Paused}, {Pausing}, {Running}))
            return *answer;
        return attemptStateChange([this] { return pauseImpl(); }, Pausing, Paused, Running, std::move(claim));
    }

    std::shared_future<bool> Stream::resumeAsync()
    {
        std::unique_lock<std::recursive_mutex> claim;
        if (auto answer = checkAndHoldClaim(claim, {Running}, {Resuming}, {Paused}))
            return *answer;
        return attemptStateChange([this] { return resumeImpl(); }, Resuming, Running, Paused, std::move(claim));
    }

    std::shared_future<bool> Stream::stopAsync()
    {
        std::unique_lock<std::recursive_mutex> claim;
        if (auto answer = checkAndHoldClaim(claim, {Open, Closed}, {Stopping}, {Running}))
            return *answer;
        return attemptStateChange([this] { return stopImpl(); }, Stopping, Open, Running, std::move(claim));
    }

    std::shared_future<bool> Stream::closeAsync()
    {
        std::unique_lock<std::recursive_mutex> claim;
        if (auto answer = checkAndHoldClaim(claim, {Closed}, {Closing}, {Paused, Running, Open}))
            return *answer;
        const bool wasRunning = currentState() == Running;
        return attemptStateChange([this, wasRunning] { return compositeClose(wasRunning); }, Closing, Closed, Open,
                                  std::move(claim));
    }

    std::optional<std::shared_future<bool>> Stream::checkAndHoldClaim(std::unique_lock<std::recursive_mutex>& claim,
                                                                      const std::vector<State>& done,
                                                                      const std::vector<State>& inProgress,
                                                                      const std::vector<State>& allowedFrom)
    {
        // An answer that the current state gives at once needs no claim, and must not wait for one.
        if (auto answer = checkStateChangeNecessary(done, inProgress, allowedFrom, {}))
            return answer;
        // Asked again with the claim held: without it, another transition could end between this check and
        // the claim, and the claim would start from a state the operation does not allow (a pause from Open).
        claim = std::unique_lock<std::recursive_mutex>(m_announceMutex);
        return checkStateChangeNecessary(done, inProgress, allowedFrom, {});
    }

    // When the first step of a composite transition fails, the transition ends in the state that step fell
    // back to rather than in the operation's failure state; m_compositeFallback tells
    // executeProtectedStateChange so.
    void Stream::fallBack(State state)
    {
        changeState(state);
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_compositeFallback = state;
    }

    bool Stream::compositeStart(bool wasClosed)
    {
        if (wasClosed)
        {
            changeState(Opening);
            if (!openImpl())
            {
                fallBack(Closed);
                return false;
            }
            changeState(Starting);
        }
        m_nextCall = NextCall(std::optional<TimePoint>());
        return startImpl();
    }

    bool Stream::compositeClose(bool wasRunning)
    {
        if (wasRunning)
        {
            changeState(Stopping);
            if (!stopImpl())
            {
                fallBack(Running);
                return false;
            }
            changeState(Closing);
        }
        return closeImpl();
    }

    bool Stream::restart()
    {
        if (std::this_thread::get_id() == m_workerThreadId.load())
        {
            VELTRANO_LOG(4, logCategory,
                         "Stream '" << name()
                                    << "': restart() called on the stream's own worker thread, which would wait "
                                       "for itself; request the operations without waiting on them instead.");
            return false;
        }
        if (!stopAsync().get())
            return false;
        if (!closeAsync().get())
            return false;
        if (!openAsync().get())
            return false;
        return startAsync().get();
    }

    Stream::State Stream::currentState() const
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        return m_state;
    }

    bool Stream::isStateOneOf(const std::vector<State>& states) const
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        return contains(states, m_state);
    }

    std::string Stream::stateToString(State state)
    {
        switch (state)
        {
        case Closed: return "Closed";
        case Opening: return "Opening";
        case Open: return "Open";
        case Starting: return "Starting";
        case Running: return "Running";
        case Pausing: return "Pausing";
        case Paused: return "Paused";
        case Resuming: return "Resuming";
        case Stopping: return "Stopping";
        case Closing: return "Closing";
        }
        return {};
    }

    double Stream::updateRate() const { return m_fps.fps(); }

    void Stream::changeState(State state)
    {
        std::lock_guard<std::recursive_mutex> announcing(m_announceMutex);
        State old;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            old = m_state;
            m_state = state;
        }
        signalStateChanged.emitSignal(StateChange{old, state});
    }

    std::optional<std::shared_future<bool>> Stream::checkStateChangeNecessary(const std::vector<State>& done,
                                                                              const std::vector<State>& inProgress,
                                                                              const std::vector<State>& allowedFrom,
                                                                              const std::vector<State>& refused)
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (contains(done, m_state))
            return makeBooleanFuture(true);
        if (contains(inProgress, m_state))
        {
            // A transitional state set by changeState has no transition behind it; an empty future could not
            // be waited on.
            if (!m_pendingFuture.valid())
                return makeBooleanFuture(false);
            return m_pendingFuture;
        }
        if (!allowedFrom.empty() && !contains(allowedFrom, m_state))
            return makeBooleanFuture(false);
        if (contains(refused, m_state))
            return makeBooleanFuture(false);
        return std::nullopt;
    }

    std::shared_future<bool> Stream::attemptStateChange(std::function<bool()> transition, State transitional,
                                                        State success, State failure,
                                                        std::unique_lock<std::recursive_mutex> claim)
    {
        auto promise = std::make_shared<std::promise<bool>>();
        std::shared_future<bool> future = promise->get_future().share();

        if (!claim.owns_lock())
            claim = std::unique_lock<std::recursive_mutex>(m_announceMutex);
        State old;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            if (m_state == success)
            {
                promise->set_value(true);
                return future;
            }
            // Another request may have passed its checks at the same moment; only one transition may be
            // claimed at a time, and the later one must neither overwrite the claim nor announce anything.
            if (m_queuedTransition || m_pendingFuture.valid())
            {
                promise->set_value(false);
                return future;
            }
            old = m_state;
            m_state = transitional;
            m_pendingFuture = future;
        }
        signalStateChanged.emitSignal(StateChange{old, transitional});
        claim.unlock();

        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            // Tested together with the queueing: a worker that has stopped taking jobs must not get one.
            if (m_workerCreated && !m_workerEnded)
            {
                m_queuedTransition = [this, transition, success, failure, promise] {
                    try
                    {
                        promise->set_value(executeProtectedStateChange(transition, success, failure));
                    }
                    catch (...)
                    {
                        promise->set_value(false);
                    }
                };
                queued = true;
            }
        }
        if (queued)
        {
            wakeWorker();
            return future;
        }

        try
        {
            promise->set_value(executeProtectedStateChange(transition, success, failure));
        }
        catch (...)
        {
            // The caller gets the exception; whoever later receives this future as the pending one gets false
            // instead of a broken promise.
            promise->set_value(false);
            throw;
        }
        return future;
    }

    bool Stream::executeProtectedStateChange(const std::function<bool()>& transition, State success, State failure)
    {
        const bool result = transition();
        std::lock_guard<std::recursive_mutex> announcing(m_announceMutex);
        State before;
        State after;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            before = m_state;
            after = result ? success : m_compositeFallback.value_or(failure);
            m_compositeFallback.reset();
            m_state = after;
            m_pendingFuture = {};
        }
        signalStateChanged.emitSignal(StateChange{before, after});
        return result;
    }

    void Stream::startThreadIfNeeded()
    {
        std::lock_guard<std::mutex> lock(m_workerMutex);
        if (m_workerThread)
            return;
        if (threadingMode() != ThreadingMode::WorkerThread)
            return;
        // Asked here rather than on the new thread: a stream destroyed right after its first open must not race
        // with a virtual call of its worker.
        const bool requiresOpenGl = workerThreadRequiresOpenGl();
        m_worksWhilePaused = worksWhilePaused();
        m_workerThread = std::make_unique<Threading::StoppableThread>(&Stream::workerMain, this, requiresOpenGl);
        std::lock_guard<std::mutex> stateLock(m_stateMutex);
        m_workerCreated = true;
    }

    void Stream::workerMain(bool requiresOpenGl)
    {
        LogOwner::Scope owner(m_logOwner);
        m_workerThreadId = std::this_thread::get_id();
        try
        {
            Threading::setCurrentThreadName(name());
            std::unique_ptr<GL::Context> context;
            if (requiresOpenGl)
                context = GL::ContextManager::get().createContext();
            workThread();
        }
        catch (...)
        {
            // The thread body logs the exception. Before the thread ends, hand over: from now on requests run
            // on their own threads, and a job that was queued meanwhile runs here, as if it had run inline.
            std::optional<std::function<void()>> job;
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                m_workerEnded = true;
                job.swap(m_queuedTransition);
            }
            if (job)
                (*job)();
            throw;
        }
    }

    void Stream::rescheduleWork()
    {
        m_rescheduleRequested = true;
        wakeWorker();
    }

    void Stream::wakeWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_wakeRequested = true;
        }
        m_wakeCondition.notify_all();
    }

    void Stream::waitOnWorker(std::chrono::nanoseconds duration, bool precise)
    {
        const auto woken = [this] {
            return m_wakeRequested.load() || Threading::StoppableThread::isStopRequested();
        };
        if (precise)
        {
            StreamUtils::preciseWait(duration, m_wakeMutex, m_wakeCondition, woken);
            return;
        }
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        if (duration.count() > 0)
            m_wakeCondition.wait_for(lock, duration, woken);
    }

    void Stream::workThread()
    {
        using namespace std::chrono;
        const auto idle = [this] { waitOnWorker(m_idleSleep, false); };
        const auto untilCall = [this] {
            waitOnWorker(duration_cast<nanoseconds>(**m_nextCall - system_clock::now()), true);
        };

        while (!Threading::StoppableThread::isStopRequested())
        {
            // Whatever asks for the worker from here on ends this pass's wait; what asked before is seen below.
            m_wakeRequested = false;
            const TimePoint now = time_point_cast<microseconds>(system_clock::now());
            if (m_rescheduleRequested.exchange(false) && m_nextCall && *m_nextCall)
                m_nextCall = NextCall(std::optional<TimePoint>());

            std::optional<std::function<void()>> job;
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                job.swap(m_queuedTransition);
            }
            if (job)
            {
                (*job)();
                idle();
                continue;
            }

            // worksWhilePaused() as the worker started: a stream destroyed while paused (a substream mirrors its
            // group's pause) has its subclass parts destroyed while this loop still runs.
            const State state = currentState();
            const bool mayWork = state == Running || (state == Paused && m_worksWhilePaused);
            const bool due = m_nextCall && (!*m_nextCall || **m_nextCall <= now);
            if (mayWork && due)
            {
                m_nextCall = doWork();
                if (GL::ContextManager::get().hasCurrent())
                    GL::flush();
                if (m_nextCall && *m_nextCall)
                    untilCall();
            }
            else if (mayWork && m_nextCall && *m_nextCall)
                untilCall();    // a call still to come after a transition: waited for as precisely
            else
                idle();
        }
        VELTRANO_LOG(1, logCategory, "Stopping stream worker thread");
    }
}
