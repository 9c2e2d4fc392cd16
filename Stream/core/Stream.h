// Stream: the base of every data source and sink. Ten states driven by six asynchronous operations that any
// thread may call; each returns a shared future of bool that can always be waited on. Transitions and the
// periodic doWork() run on the stream's own worker thread (created by the first open or start), one at a time.
// The worker waits for doWork()'s next time (or idles) so that it can be woken: a queued transition, a
// rescheduleWork() and the destructor end the wait at once, whatever the stream's period.
// Lifetime: a subclass destructor closes the stream and waits for it; the base destructor joins the worker.
// So a stream must never be destroyed on its own worker thread (from doWork, an ...Impl or a slot they
// trigger): the join would wait for itself.
#pragma once

#include "Host/config/Configurable.h"
#include "Host/core/LogOwner.h"
#include "Host/data/Data.h"
#include "Stream/core/DeprecatedSignal.h"
#include "Stream/core/Signal.h"
#include "Stream/core/StreamData.h"
#include "Stream/core/StreamFps.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace Threading
    {
        class StoppableThread;
    }

    class Stream : public Data, public Configurable
    {
    public:
        // Stable states: Closed (initial), Open, Running, Paused; the others are transitional.
        enum State : int32_t
        {
            Closed = 0,
            Opening = 1,
            Open = 2,
            Starting = 3,
            Running = 4,
            Pausing = 5,
            Paused = 6,
            Resuming = 7,
            Stopping = 8,
            Closing = 9,
        };

        // What signalStateChanged carries: the state before and the state after one change.
        struct StateChange
        {
            State oldState;
            State newState;

            bool operator==(const StateChange& other) const
            {
                return oldState == other.oldState && newState == other.newState;
            }
            bool operator!=(const StateChange& other) const { return !(*this == other); }
        };

        // Whether a stream has a worker thread. Without one, transitions run on the requesting thread and
        // doWork() is never called. Every stream of the system has a worker.
        enum class ThreadingMode : int32_t
        {
            WorkerThread = 0,
            CallerThread = 1,
        };

        // System-clock time with microsecond resolution, as doWork() schedules its next call.
        using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
        // doWork()'s answer: empty = no calls until the next start; an empty inner value = call again at once;
        // a time point = call again at that time.
        using NextCall = std::optional<std::optional<TimePoint>>;
        using DataSignal = SignalImpl<true, std::shared_ptr<const StreamData>>;

        // The name goes to the Data base and names the worker thread.
        explicit Stream(const std::string& name);
        // Logs at level 4 when the stream was not closed, then stops and joins the worker (a running step
        // finishes first; a wait ends at once). A transition still queued is dropped: its future reports a broken promise.
        ~Stream() override;

        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        Data::Kind kind() const override = 0;
        int matrixConvention() const override;
        Geometry::AlignedBox bounds() const override;
        // "<state> | <rate> Hz", the rate with at least one decimal. Reading the rate clears its changed flag.
        virtual std::string describe() const;

        // Whether the stream runs a worker thread. Probes supportsAsyncOperation() and warns (level 3,
        // "Stream") on every call when a subclass still overrides it. Returns WorkerThread.
        virtual ThreadingMode threadingMode() const;
        // Deprecated and without effect; overriding it only earns the warning of threadingMode().
        virtual bool supportsAsyncOperation();
        virtual bool supportsPausing() const;
        // Resets the stream's source; false when it cannot (the default).
        virtual bool reset();
        // True in Starting and Running.
        virtual bool isRunning() const;
        virtual std::string uuid();
        // Whether the default stream control widget may be created for this stream.
        virtual bool createDefaultStreamController();

        // The six lifecycle operations. Each resolves to whether the stream reached the operation's target
        // state; the future may already hold the answer when it is returned. A request the current state does
        // not allow, or one made while another transition is claimed, resolves false and changes nothing.
        // Only openAsync and startAsync create the worker; they throw std::system_error ("thread constructor
        // failed") when the system refuses a thread. Code running on the worker may request operations but
        // must not wait on their futures. Without a running worker an exception of an ...Impl reaches the
        // caller; on the worker it resolves the future false and leaves the stream in its transitional state.
        std::shared_future<bool> openAsync();
        std::shared_future<bool> startAsync();
        std::shared_future<bool> pauseAsync();
        std::shared_future<bool> resumeAsync();
        std::shared_future<bool> stopAsync();
        std::shared_future<bool> closeAsync();

        // Blocking stop, close, open and start; false at the first step that fails. On the stream's own
        // worker it would wait forever: there it logs an error and returns false at once.
        bool restart();

        State currentState() const;
        // False for an empty list.
        bool isStateOneOf(const std::vector<State>& states) const;
        static std::string stateToString(State state);
        // Whom what the stream does logs for (LogOwner): the owner current where it was made. A thread started to
        // do the stream's work takes it.
        const void* logOwner() const { return m_logOwner; }
        // Frames per second over the last 10 frames, one decimal; clears the meter's changed flag.
        double updateRate() const;

        // Every state change, on the thread that made it, after the state lock is released, in the order of
        // the changes: while a slot runs, state changes of this stream on other threads wait. A slot may
        // request operations of the stream but must not wait for another thread that changes its state.
        SignalImpl<true, StateChange> signalStateChanged;
        // Emitted by subclasses when their source ends; never by the base.
        SignalImpl<true> signalStreamEnded;
        // Every frame, on the producing thread; slots run with the signal's lock held.
        DataSignal signalStreamData;
        // signalStreamData for slots that take a frame reference. Blocking or disconnecting it acts on
        // signalStreamData, and destroying it ends every connection of signalStreamData.
        DeprecatedSignal<DataSignal, const StreamData&> signalStreamDataDeprecated;

    protected:
        // For the destructors of streams whose transitions may be requested from other threads (a timer's or
        // a capture thread's stop at the end of the data, a start that tryConnect does not wait for): lets a
        // transition in flight end, since a close requested meanwhile would be refused and the transition
        // would then run on the worker while the stream is destroyed; then closes and waits. Never on the
        // stream's own worker.
        void closeAfterTransitionsEnd();

        // Sets the state without any check and announces {old, new}, even when they are equal. For
        // subclasses that mirror another state (substreams) or fall back on their own (playback reset).
        void changeState(State state);

        // The transitions. The base calls them one at a time, never together with doWork(), without the
        // state lock, on the worker (on the requesting thread when there is no running worker). Each returns
        // true on success.
        virtual bool openImpl() = 0;
        virtual bool closeImpl() = 0;
        virtual bool startImpl() = 0;
        virtual bool stopImpl() = 0;
        virtual bool pauseImpl();
        virtual bool resumeImpl();

        // When true the worker creates its own OpenGL context before its loop and flushes it after doWork().
        virtual bool workerThreadRequiresOpenGl() const;
        // The periodic work, on the worker only, in Running (and in Paused when worksWhilePaused()). Its answer
        // says when to call it next (see NextCall). An exception ends the worker for good: later transitions
        // run on the requesting threads and doWork() is not called again.
        virtual NextCall doWork() = 0;
        // Asked once, as the worker starts (before the first open or start).
        virtual bool worksWhilePaused() const;

        // Asks the worker to call doWork() at once rather than at the time its last answer named, and wakes it
        // from that wait: for a stream whose rate changed, so that the new rate applies from the next frame
        // whatever the old period was. doWork() may therefore be entered before the time it asked for and then
        // answers anew (a paced stream only reschedules). Any thread. A stream whose last answer asked for no
        // further calls gets none; outside Running (or Paused with worksWhilePaused()) the call waits for it.
        void rescheduleWork();

        // Whether the caller runs on this stream's worker thread, where waiting on the stream's own futures
        // would wait for itself.
        bool onWorkerThread() const { return std::this_thread::get_id() == m_workerThreadId.load(); }

        // Creates the worker unless there is one (or threadingMode() asks for none). openAsync and startAsync
        // call it; a stream that is driven only by changeState (a substream) calls it itself once it is fully
        // built, so that its other operations do not run on the thread that requests them. Never from a
        // constructor: the virtual calls it makes would miss the final class.
        void startThreadIfNeeded();

    private:
        // The immediate answer of an operation for the current state, or nothing when the transition must run.
        std::optional<std::shared_future<bool>> checkStateChangeNecessary(const std::vector<State>& done,
                                                                          const std::vector<State>& inProgress,
                                                                          const std::vector<State>& allowedFrom,
                                                                          const std::vector<State>& refused);
        // The immediate answer, or nothing with `claim` holding m_announceMutex, so that no state change can
        // come between this check and the claim of attemptStateChange.
        std::optional<std::shared_future<bool>> checkAndHoldClaim(std::unique_lock<std::recursive_mutex>& claim,
                                                                  const std::vector<State>& done,
                                                                  const std::vector<State>& inProgress,
                                                                  const std::vector<State>& allowedFrom);
        // Claims the transition, announces the transitional state and queues the transition for the worker
        // or runs it here. `claim` holds m_announceMutex from the caller's checks on (taken here when it does
        // not) and is released once the entry is announced.
        std::shared_future<bool> attemptStateChange(std::function<bool()> transition, State transitional,
                                                    State success, State failure,
                                                    std::unique_lock<std::recursive_mutex> claim = {});
        // Runs the transition without lock, then sets the success or failure state and announces it.
        bool executeProtectedStateChange(const std::function<bool()>& transition, State success, State failure);

        bool compositeStart(bool wasClosed);
        void fallBack(State state);
        bool compositeClose(bool wasRunning);

        // The function the worker thread runs: names the thread, owns the OpenGL context, runs the loop.
        void workerMain(bool requiresOpenGl);
        void workThread();
        // Ends the worker's current wait (or its next one, when it is busy): a transition was queued, the rate
        // changed or the worker is to stop.
        void wakeWorker();
        // The worker's wait: `duration` long, precise to the spin of StreamUtils::preciseWait when `precise`,
        // ended early by wakeWorker() or a stop request.
        void waitOnWorker(std::chrono::nanoseconds duration, bool precise);

        // Held from a state change until its announcement has been emitted; recursive because a slot may
        // request an operation of this stream.
        std::recursive_mutex m_announceMutex;
        mutable std::mutex m_stateMutex;
        State m_state = Closed;                                 // guarded by m_stateMutex
        std::optional<std::function<void()>> m_queuedTransition;  // guarded by m_stateMutex
        // The future of the claimed transition; empty while none is claimed. A transition that threw leaves
        // its (resolved) future here, which freezes the stream. Guarded by m_stateMutex.
        std::shared_future<bool> m_pendingFuture;
        // Set when the first step of a composite transition failed: the state the transition ends in.
        // Guarded by m_stateMutex.
        std::optional<State> m_compositeFallback;
        // Queued jobs are taken while the worker has been created and has not ended by an exception. Two flags,
        // not one, so that the end wins whatever the order: a worker that dies before its creator has marked it
        // created must not be marked as taking jobs afterwards. Guarded by m_stateMutex; tested together with
        // the queueing.
        bool m_workerCreated = false;
        bool m_workerEnded = false;
        // Written and read only by whoever runs transitions and doWork(): the worker, or the requesting
        // threads when there is none.
        NextCall m_nextCall;
        // worksWhilePaused(), asked before the worker starts; read by the worker only.
        bool m_worksWhilePaused = false;
        const std::chrono::microseconds m_idleSleep;
        // What ends the worker's waits. The flags are atomic so that the spin at the end of a precise wait can
        // test them without the mutex; they are set under it, so that the waiting side cannot miss them.
        std::mutex m_wakeMutex;
        std::condition_variable m_wakeCondition;
        std::atomic<bool> m_wakeRequested{false};
        std::atomic<bool> m_rescheduleRequested{false};

        // Whom what the worker logs belongs to (LogOwner): the owner current where the stream was made (the
        // algorithm that made it), not the one of whoever first opened it.
        const void* const m_logOwner = LogOwner::current();
        std::mutex m_workerMutex;
        std::unique_ptr<Threading::StoppableThread> m_workerThread;  // created under m_workerMutex
        std::atomic<std::thread::id> m_workerThreadId{};

        // Atomic so that threadingMode() may be called from several threads.
        mutable std::atomic<bool> m_supportsAsyncOperationCalled{false};
        mutable StreamFps m_fps;
    };
}
