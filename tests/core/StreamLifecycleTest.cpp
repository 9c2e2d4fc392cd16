// The lifecycle of Stream: the transition table with its failure columns, the immediate answers, in-progress
// requests, exceptions, destruction, restart, and the four repaired faults. The tables run with a worker and
// inline (a stream without worker) through TEST_P; the worker's pacing of doWork() is in StreamWorkerTest.
#include "Stream/core/Stream.h"

#include "Host/core/LogCapture.h"
#include "Host/thread/StoppableThread.h"
#include "tests/core/ScriptedStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace Veltrano
{
    // GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the
    // namespace of Stream and not in the unnamed one below. Failed comparisons of change lists
    // then show entries such as "Closed->Opening" instead of raw bytes.
    void PrintTo(const Stream::StateChange& change, std::ostream* os)
    {
        *os << Stream::stateToString(change.oldState) << "->" << Stream::stateToString(change.newState);
    }
}

namespace
{
    using State = Stream::State;
    using Changes = std::vector<Stream::StateChange>;

    // The parameter of the StreamLifecycle suite. Worker gives the stream a thread of its own for
    // its transitions; with Inline the impls run inside the request, on the thread that makes it.
    enum class Mode
    {
        Worker,
        Inline,
    };

    // Supplies the last part of each test name, as in Modes/StreamLifecycle.OperationTable/Worker.
    // GoogleTest accepts only letters, digits and underscores here, and the names must differ from
    // one another.
    std::string modeName(const testing::TestParamInfo<Mode>& info)
    {
        return info.param == Mode::Worker ? "Worker" : "Inline";
    }

    // The requests as data, so that tables can name them and loops can walk them. The Exceptions
    // test traces the numeric value: 0 is Open and 5 is Close.
    enum class Op
    {
        Open,
        Start,
        Pause,
        Resume,
        Stop,
        Close,
    };

    // StressRandomOperations draws an index from 0 to 5 into this array. An added operation
    // therefore needs an entry here, a case in request() and a wider range there.
    const Op allOps[] = {Op::Open, Op::Start, Op::Pause, Op::Resume, Op::Stop, Op::Close};

    // Turns a table entry into the real call and hands back its future without waiting. Inline,
    // the transition has run by the time this returns, and an exception thrown by an impl comes
    // straight out of it.
    std::shared_future<bool> request(Stream& stream, Op op)
    {
        switch (op)
        {
        case Op::Open: return stream.openAsync();
        case Op::Start: return stream.startAsync();
        case Op::Pause: return stream.pauseAsync();
        case Op::Resume: return stream.resumeAsync();
        case Op::Stop: return stream.stopAsync();
        case Op::Close: return stream.closeAsync();
        }
        // Reached only with a value outside the enumeration. The future is then empty: valid() is
        // false and there is no result to wait for.
        return {};
    }

    // The Destruction test compares messages for equality, so these three texts must match what
    // Stream logs character for character. This one covers the states other than Opening and
    // Starting: the tables expect it for Running, Stopping and Closing.
    const char* const notClosedText =
        "Stream not closed while destructing; did you forget to call YOURSTREAM::close() in the destructor?";
    const char* const openingText = "Stream destructed while opening; it was probably hanging";
    const char* const startingText = "Stream destructed while starting; it was probably hanging";

    // Waits (bounded) until the calling worker sees its stop request: an impl or doWork() that must still be
    // running when the stream's destructor stops the worker.
    void holdUntilStopRequested()
    {
        // The time limit keeps a stop request that does not come from blocking the worker, and
        // with it the join in the destructor, for ever. The steady clock is not affected by
        // changes to the system time.
        const auto end = std::chrono::steady_clock::now() + waitBound;
        while (!Threading::StoppableThread::isStopRequested() && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }

    // Whether the line is (or within the bound becomes) part of the capture; for lines written by a thread
    // that the test cannot join.
    bool waitForLog(const LogCapture& log, int level, const std::string& category, const std::string& message)
    {
        const auto end = std::chrono::steady_clock::now() + waitBound;
        while (log.count(level, category, message) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        // The loop ends at the first occurrence, but the answer asks for exactly one: a time-out
        // with 0 lines and a line written twice both give false.
        return log.count(level, category, message) == 1;
    }

    // Each TEST_P of this fixture runs once per Mode. Streams come from makeStream(), which passes
    // the mode on, so a test body needs withWorker() only where the two modes are meant to differ.
    class StreamLifecycle : public testing::TestWithParam<Mode>
    {
    protected:
        bool withWorker() const { return GetParam() == Mode::Worker; }

        // The name is more than a label: expectThreads() expects the worker thread to carry it.
        std::unique_ptr<ScriptedStream> makeStream(const std::string& name = "LifecycleStrm")
        {
            return std::make_unique<ScriptedStream>(name, withWorker());
        }

        // Brings the stream to a stable state through real operations, then forgets the record and scripts.
        static void bringTo(ScriptedStream& stream, State state)
        {
            // ASSERT macros need a function returning void and leave only that function, here the
            // lambda. bringTo() itself carries on after such a failure; its callers wrap it in
            // ASSERT_NO_FATAL_FAILURE to stop the test.
            auto wait = [](std::shared_future<bool> f) {
                ASSERT_TRUE(isReady(f));
                ASSERT_TRUE(f.get());
            };
            switch (state)
            {
            // A new stream is closed already, and the other cases count on that start:
            // startAsync() from Closed runs open and start as one composite transition.
            case Stream::Closed: break;
            case Stream::Open: wait(stream.openAsync()); break;
            case Stream::Running: wait(stream.startAsync()); break;
            case Stream::Paused:
                // The default pause impl answers false, as the row PauseWithDefaultPauseImpl
                // shows, so without this script the stream would fall back to Running.
                stream.setResult("pause", true);
                wait(stream.startAsync());
                wait(stream.pauseAsync());
                break;
            default: FAIL() << "not a stable state";
            }
            ASSERT_EQ(stream.currentState(), state);
            // Both have to come after the last transition. Clearing the scripts drops the pause
            // answer set above, so a row starts from the defaults; clearing the recorder leaves
            // just the changes and calls of the operation under test.
            stream.clearScripts();
            stream.recorder().clear();
        }

        // Where the impls and the announcements after the entry ran: on the worker, which carries the
        // stream's name, or on the requesting thread. The entry is always announced by the requester.
        void expectThreads(ScriptedStream& stream, std::thread::id requester)
        {
            // Expects a record that begins with the operation under test, because the first
            // announcement is taken for the entry of the transition. It looks at the impl calls
            // first and then at the announcements, which need the worker's thread id from those
            // calls.
            const auto calls = stream.recorder().calls();
            for (const auto& call : calls)
            {
                SCOPED_TRACE(call.name);
                if (withWorker())
                {
                    EXPECT_NE(call.thread, requester);
                    EXPECT_EQ(call.threadName, stream.name());
                }
                else
                    EXPECT_EQ(call.thread, requester);
            }
            const auto announcements = stream.recorder().announcements();
            for (size_t i = 0; i < announcements.size(); ++i)
            {
                SCOPED_TRACE(i);
                // For StartFromClosed with a worker, announcement 0 (Closed->Starting) belongs to
                // the requester, while 1 to 3 (Starting->Opening, Opening->Starting,
                // Starting->Running) belong to the worker. Inline, all four come from the
                // requester.
                if (i == 0 || !withWorker())
                    EXPECT_EQ(announcements[i].thread, requester);
                else
                {
                    // calls.front() needs an element. An announcement after the entry without any
                    // impl call would itself be an error, since the tables have an impl run in
                    // every transition.
                    ASSERT_FALSE(calls.empty());
                    EXPECT_EQ(announcements[i].thread, calls.front().thread);
                }
            }
        }
    };

    INSTANTIATE_TEST_SUITE_P(Modes, StreamLifecycle, testing::Values(Mode::Worker, Mode::Inline), modeName);

    // One request from one stable state with everything it may leave behind. The lists are
    // compared whole and in order, so an additional announcement or impl call fails the row just
    // like a missing one.
    struct OperationRow
    {
        const char* name;
        State from;
        Op op;
        std::vector<std::pair<const char*, bool>> results;  // impls that answer other than by default
        Changes changes;
        State final;
        bool result;
        // The impls in the order they run. An empty list also says that the answer must be there
        // at once, even with a worker.
        std::vector<std::string> impls;
    };

    // Every transition from every stable state with both failure columns, the composite transitions failing
    // at either step, and the answers given at once (done, or not allowed from here).
    const OperationRow operationRows[] = {
        {"OpenFromClosed", Stream::Closed, Op::Open, {}, {{Stream::Closed, Stream::Opening}, {Stream::Opening, Stream::Open}}, Stream::Open, true, {"open"}},
        {"OpenFromClosedFails", Stream::Closed, Op::Open, {{"open", false}}, {{Stream::Closed, Stream::Opening}, {Stream::Opening, Stream::Closed}}, Stream::Closed, false, {"open"}},
        {"StartFromClosed", Stream::Closed, Op::Start, {},
         {{Stream::Closed, Stream::Starting}, {Stream::Starting, Stream::Opening}, {Stream::Opening, Stream::Starting}, {Stream::Starting, Stream::Running}},
         Stream::Running, true, {"open", "start"}},
        {"StartFromClosedOpenStepFails", Stream::Closed, Op::Start, {{"open", false}},
         {{Stream::Closed, Stream::Starting}, {Stream::Starting, Stream::Opening}, {Stream::Opening, Stream::Closed}, {Stream::Closed, Stream::Closed}},
         Stream::Closed, false, {"open"}},
        {"StartFromClosedStartStepFails", Stream::Closed, Op::Start, {{"start", false}},
         {{Stream::Closed, Stream::Starting}, {Stream::Starting, Stream::Opening}, {Stream::Opening, Stream::Starting}, {Stream::Starting, Stream::Open}},
         Stream::Open, false, {"open", "start"}},
        {"StartFromOpen", Stream::Open, Op::Start, {}, {{Stream::Open, Stream::Starting}, {Stream::Starting, Stream::Running}}, Stream::Running, true, {"start"}},
        {"StartFromOpenFails", Stream::Open, Op::Start, {{"start", false}}, {{Stream::Open, Stream::Starting}, {Stream::Starting, Stream::Open}}, Stream::Open, false, {"start"}},
        {"CloseFromOpen", Stream::Open, Op::Close, {}, {{Stream::Open, Stream::Closing}, {Stream::Closing, Stream::Closed}}, Stream::Closed, true, {"close"}},
        {"CloseFromOpenFails", Stream::Open, Op::Close, {{"close", false}}, {{Stream::Open, Stream::Closing}, {Stream::Closing, Stream::Open}}, Stream::Open, false, {"close"}},
        {"StopFromRunning", Stream::Running, Op::Stop, {}, {{Stream::Running, Stream::Stopping}, {Stream::Stopping, Stream::Open}}, Stream::Open, true, {"stop"}},
        {"StopFromRunningFails", Stream::Running, Op::Stop, {{"stop", false}}, {{Stream::Running, Stream::Stopping}, {Stream::Stopping, Stream::Running}}, Stream::Running, false, {"stop"}},
        {"PauseFromRunning", Stream::Running, Op::Pause, {{"pause", true}}, {{Stream::Running, Stream::Pausing}, {Stream::Pausing, Stream::Paused}}, Stream::Paused, true, {"pause"}},
        {"PauseFromRunningFails", Stream::Running, Op::Pause, {{"pause", false}}, {{Stream::Running, Stream::Pausing}, {Stream::Pausing, Stream::Running}}, Stream::Running, false, {"pause"}},
        {"PauseWithDefaultPauseImpl", Stream::Running, Op::Pause, {}, {{Stream::Running, Stream::Pausing}, {Stream::Pausing, Stream::Running}}, Stream::Running, false, {"pause"}},
        {"CloseFromRunning", Stream::Running, Op::Close, {},
         {{Stream::Running, Stream::Closing}, {Stream::Closing, Stream::Stopping}, {Stream::Stopping, Stream::Closing}, {Stream::Closing, Stream::Closed}},
         Stream::Closed, true, {"stop", "close"}},
        {"CloseFromRunningStopStepFails", Stream::Running, Op::Close, {{"stop", false}},
         {{Stream::Running, Stream::Closing}, {Stream::Closing, Stream::Stopping}, {Stream::Stopping, Stream::Running}, {Stream::Running, Stream::Running}},
         Stream::Running, false, {"stop"}},
        {"CloseFromRunningCloseStepFails", Stream::Running, Op::Close, {{"close", false}},
         {{Stream::Running, Stream::Closing}, {Stream::Closing, Stream::Stopping}, {Stream::Stopping, Stream::Closing}, {Stream::Closing, Stream::Open}},
         Stream::Open, false, {"stop", "close"}},
        {"ResumeFromPaused", Stream::Paused, Op::Resume, {{"resume", true}}, {{Stream::Paused, Stream::Resuming}, {Stream::Resuming, Stream::Running}}, Stream::Running, true, {"resume"}},
        {"ResumeFromPausedFails", Stream::Paused, Op::Resume, {}, {{Stream::Paused, Stream::Resuming}, {Stream::Resuming, Stream::Paused}}, Stream::Paused, false, {"resume"}},
        {"CloseFromPaused", Stream::Paused, Op::Close, {}, {{Stream::Paused, Stream::Closing}, {Stream::Closing, Stream::Closed}}, Stream::Closed, true, {"close"}},
        {"CloseFromPausedFails", Stream::Paused, Op::Close, {{"close", false}}, {{Stream::Paused, Stream::Closing}, {Stream::Closing, Stream::Open}}, Stream::Open, false, {"close"}},
        // Answered at once: nothing runs, nothing is announced.
        {"OpenOnOpen", Stream::Open, Op::Open, {}, {}, Stream::Open, true, {}},
        {"OpenOnRunning", Stream::Running, Op::Open, {}, {}, Stream::Running, true, {}},
        {"OpenOnPaused", Stream::Paused, Op::Open, {}, {}, Stream::Paused, true, {}},
        {"StartOnRunning", Stream::Running, Op::Start, {}, {}, Stream::Running, true, {}},
        {"StartOnPaused", Stream::Paused, Op::Start, {}, {}, Stream::Paused, false, {}},
        {"StopOnOpen", Stream::Open, Op::Stop, {}, {}, Stream::Open, true, {}},
        {"StopOnClosed", Stream::Closed, Op::Stop, {}, {}, Stream::Closed, true, {}},
        {"StopOnPaused", Stream::Paused, Op::Stop, {}, {}, Stream::Paused, false, {}},
        {"CloseOnClosed", Stream::Closed, Op::Close, {}, {}, Stream::Closed, true, {}},
        {"PauseOnPaused", Stream::Paused, Op::Pause, {}, {}, Stream::Paused, true, {}},
        {"PauseOnOpen", Stream::Open, Op::Pause, {}, {}, Stream::Open, false, {}},
        {"PauseOnClosed", Stream::Closed, Op::Pause, {}, {}, Stream::Closed, false, {}},
        {"ResumeOnRunning", Stream::Running, Op::Resume, {}, {}, Stream::Running, true, {}},
        {"ResumeOnOpen", Stream::Open, Op::Resume, {}, {}, Stream::Open, false, {}},
        {"ResumeOnClosed", Stream::Closed, Op::Resume, {}, {}, Stream::Closed, false, {}},
    };

    // Every row gets a new stream, so a state or script left by one row cannot reach the next.
    TEST_P(StreamLifecycle, OperationTable)
    {
        // Declared outside the loop and before the streams, so that it also records what their
        // destructors log. A stream that could not close at the end of its row would show up in
        // the last check.
        LogCapture log;
        for (const auto& row : operationRows)
        {
            SCOPED_TRACE(row.name);
            auto stream = makeStream();
            ASSERT_NO_FATAL_FAILURE(bringTo(*stream, row.from));
            // Set after bringTo(), which clears the scripts and needs the default answers on its
            // way. With {"start", false} set earlier, a row from Running could not even reach its
            // starting state.
            for (const auto& [impl, result] : row.results)
                stream->setResult(impl, result);

            const auto future = request(*stream, row.op);
            // Says nothing about a worker that has an impl to run: it may or may not have finished
            // by now, so neither answer would be wrong.
            if (row.impls.empty() || !withWorker())
            {
                EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered at once";
            }
            ASSERT_TRUE(isReady(future));
            EXPECT_EQ(future.get(), row.result);
            // The changes are read as soon as the future is ready, with no further wait. This
            // holds the stream to an order: the last change is announced before the future gets
            // its result, otherwise the worker mode would now and then miss the last entry.
            EXPECT_EQ(stream->recorder().changes(), row.changes);
            EXPECT_EQ(stream->currentState(), row.final);
            EXPECT_EQ(stream->recorder().callNames(), row.impls);
            expectThreads(*stream, std::this_thread::get_id());
            stream->clearScripts();  // lets the destructor close
        }
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
    }

    // Two requests, the second made while the impl of the first is held at a gate. firstResult is
    // what the held impl answers and therefore also the expected result of the first future, and
    // of the second where that one shares it.
    struct InProgressRow
    {
        const char* name;
        State from;
        // The rows use transitions of one step, because the test expects this impl to be the only
        // one called. StartDuringStarting therefore begins at Open: from Closed, "open" would be
        // recorded as well.
        const char* heldImpl;
        Op first;
        bool firstResult;
        Op second;
        bool secondPending;  // true: gets the running transition's future; false: answered false at once
    };

    // Requests made while a transition is held in its impl: those whose in-progress list holds the state get
    // the running transition's future (whatever operation it belongs to); the others are refused at once.
    const InProgressRow inProgressRows[] = {
        {"OpenDuringOpening", Stream::Closed, "open", Op::Open, true, Op::Open, true},
        {"OpenDuringFailingOpening", Stream::Closed, "open", Op::Open, false, Op::Open, true},
        {"OpenDuringStartingGetsTheStartsFuture", Stream::Open, "start", Op::Start, false, Op::Open, true},
        {"StartDuringStarting", Stream::Open, "start", Op::Start, true, Op::Start, true},
        {"StopDuringStopping", Stream::Running, "stop", Op::Stop, false, Op::Stop, true},
        {"CloseDuringClosing", Stream::Open, "close", Op::Close, false, Op::Close, true},
        {"PauseDuringPausing", Stream::Running, "pause", Op::Pause, true, Op::Pause, true},
        {"ResumeDuringResuming", Stream::Paused, "resume", Op::Resume, true, Op::Resume, true},
        {"OpenDuringResuming", Stream::Paused, "resume", Op::Resume, false, Op::Open, true},
        {"StartDuringOpeningRefused", Stream::Closed, "open", Op::Open, true, Op::Start, false},
        {"CloseDuringStoppingRefused", Stream::Running, "stop", Op::Stop, true, Op::Close, false},
        {"StopDuringPausingRefused", Stream::Running, "pause", Op::Pause, true, Op::Stop, false},
    };

    // Holds a transition inside its impl, makes the second request from the test's own thread,
    // then opens the gate and compares both answers.
    TEST_P(StreamLifecycle, RequestsDuringATransition)
    {
        LogCapture log;
        for (const auto& row : inProgressRows)
        {
            SCOPED_TRACE(row.name);
            auto stream = makeStream();
            ASSERT_NO_FATAL_FAILURE(bringTo(*stream, row.from));
            Gate gate;
            const bool firstResult = row.firstResult;
            stream->setScript(row.heldImpl, [&gate, firstResult] {
                gate.arriveAndWait();
                return firstResult;
            });

            // Inline, the first request blocks its caller inside the impl, so it always comes from a helper.
            auto first = std::async(std::launch::async, [&] { return request(*stream, row.first); });
            // From here on the entry has been announced and the impl has begun, so the stream is
            // surely in its transitional state. Without this wait the second request could
            // overtake the first.
            ASSERT_TRUE(gate.waitArrived());
            // While the gate holds the transition nothing else can add to the record, so any
            // growth after the second request would be that request's doing.
            const auto changesBefore = stream->recorder().changes();

            const auto second = request(*stream, row.second);
            // A future that is not ready yet is what tells a shared transition from an immediate
            // answer. A refusal must be ready here, although the gate is still shut.
            if (row.secondPending)
                EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            else
            {
                ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
                EXPECT_FALSE(second.get());
            }
            EXPECT_EQ(stream->recorder().changes(), changesBefore) << "the second request announced nothing";

            gate.release();
            // There are two futures in a row: this one ends when the helper's call returns,
            // firstFuture when the transition does. With a worker the call returns early; inline
            // it comes back only after the gate has opened.
            ASSERT_EQ(first.wait_for(waitBound), std::future_status::ready);
            const auto firstFuture = first.get();
            ASSERT_TRUE(isReady(firstFuture));
            EXPECT_EQ(firstFuture.get(), row.firstResult);
            ASSERT_TRUE(isReady(second));
            // The shared future reports the running transition, not the second request's own aim.
            // In OpenDuringStartingGetsTheStartsFuture the failed start answers false to the open
            // request too, although the stream is back in Open by then.
            if (row.secondPending)
            {
                EXPECT_EQ(second.get(), row.firstResult);
            }
            EXPECT_EQ(stream->recorder().callNames(), std::vector<std::string>{row.heldImpl});
            // The script refers to the gate, which is declared after the stream and so destroyed
            // before it. In CloseDuringClosing the stream's destructor would otherwise call the
            // held close impl again with the gate gone.
            stream->clearScripts();
        }
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
    }

    // frozen is the state the stream stays in after the throw, and it decides which message the
    // destructor logs.
    struct ExceptionRow
    {
        const char* name;
        State from;
        const char* throwingImpl;
        Op op;
        State frozen;
        const char* destructorText;
    };

    // A throw leaves the stream in the state the transition had reached (the transitional state, or the
    // intermediate state of a composite); from then on nothing moves it.
    const ExceptionRow exceptionRows[] = {
        {"OpenThrows", Stream::Closed, "open", Op::Open, Stream::Opening, openingText},
        {"StartStepOfCompositeStartThrows", Stream::Closed, "start", Op::Start, Stream::Starting, startingText},
        {"StopThrows", Stream::Running, "stop", Op::Stop, Stream::Stopping, notClosedText},
        {"CloseStepOfCompositeCloseThrows", Stream::Running, "close", Op::Close, Stream::Closing, notClosedText},
    };

    TEST_P(StreamLifecycle, Exceptions)
    {
        for (const auto& row : exceptionRows)
        {
            SCOPED_TRACE(row.name);
            // One capture per row, because each row ends by counting exactly one line from its own
            // destructor.
            LogCapture log;
            auto stream = makeStream();
            ASSERT_NO_FATAL_FAILURE(bringTo(*stream, row.from));
            // The return type has to be spelled out: a body that only throws would be deduced as
            // void and not fit a script answering bool.
            stream->setScript(row.throwingImpl, []() -> bool { throw std::runtime_error("impl failed"); });

            // Where the exception ends up depends on the thread. The worker turns it into the
            // answer false; inline there is nobody between the impl and the caller, so the caller
            // gets the exception itself.
            if (withWorker())
            {
                const auto future = request(*stream, row.op);
                ASSERT_TRUE(isReady(future));
                EXPECT_FALSE(future.get());
            }
            else
                EXPECT_THROW(request(*stream, row.op), std::runtime_error);

            EXPECT_EQ(stream->currentState(), row.frozen);
            const auto changes = stream->recorder().changes();
            ASSERT_FALSE(changes.empty());
            // For StartStepOfCompositeStartThrows the record ends with Opening->Starting. A
            // regular failure would have added Starting->Open, which must not appear after a
            // throw.
            EXPECT_EQ(changes.back().newState, row.frozen) << "no final announcement";
            const auto calls = stream->recorder().callNames();

            // Tries all six requests, including the one whose in-progress list holds the frozen
            // state. No transition is running whose future could be shared, so that one must be
            // answered false as well and not left waiting.
            for (Op op : allOps)
            {
                SCOPED_TRACE(static_cast<int>(op));
                const auto later = request(*stream, op);
                ASSERT_TRUE(isReady(later));
                EXPECT_FALSE(later.get());
            }
            EXPECT_EQ(stream->currentState(), row.frozen);
            EXPECT_EQ(stream->recorder().changes(), changes);
            EXPECT_EQ(stream->recorder().callNames(), calls);
            EXPECT_TRUE(log.recordsAtLeast(3).empty());

            // The throwing script is still set, but a frozen stream starts no impl any more, so
            // destroying it leads to the one message and not to another exception.
            stream.reset();
            EXPECT_EQ(log.count(4, "Stream", row.destructorText), 1);
            EXPECT_EQ(log.recordsAtLeast(3).size(), 1u);
        }
    }

    TEST_P(StreamLifecycle, ChangeStateAnnouncesEvenWithoutChange)
    {
        auto stream = makeStream();
        stream->changeState(Stream::Closed);
        stream->changeState(Stream::Paused);
        EXPECT_EQ(stream->recorder().changes(), (Changes{{Stream::Closed, Stream::Closed}, {Stream::Closed, Stream::Paused}}));
        EXPECT_EQ(stream->currentState(), Stream::Paused);
        // Goes back the same direct way. The stream was never really opened, so its destructor
        // should find it closed and have no transition to make.
        stream->changeState(Stream::Closed);
    }

    // The steps are separate requests: the record shows Closed->Opening and later Open->Starting,
    // whereas a composite start from Closed would announce Closed->Starting first. Stopping leaves
    // no trace, since a stop on an open stream is answered true at once.
    TEST_P(StreamLifecycle, RestartOnOpenClosesOpensAndStarts)
    {
        auto stream = makeStream();
        ASSERT_NO_FATAL_FAILURE(bringTo(*stream, Stream::Open));
        EXPECT_TRUE(stream->restart());
        EXPECT_EQ(stream->currentState(), Stream::Running);
        EXPECT_EQ(stream->recorder().callNames(), (std::vector<std::string>{"close", "open", "start"}));
        EXPECT_EQ(stream->recorder().changes(),
                  (Changes{{Stream::Open, Stream::Closing}, {Stream::Closing, Stream::Closed},
                           {Stream::Closed, Stream::Opening}, {Stream::Opening, Stream::Open},
                           {Stream::Open, Stream::Starting}, {Stream::Starting, Stream::Running}}));
    }

    TEST_P(StreamLifecycle, RestartOnRunningStopsFirst)
    {
        auto stream = makeStream();
        ASSERT_NO_FATAL_FAILURE(bringTo(*stream, Stream::Running));
        EXPECT_TRUE(stream->restart());
        EXPECT_EQ(stream->currentState(), Stream::Running);
        EXPECT_EQ(stream->recorder().callNames(), (std::vector<std::string>{"stop", "close", "open", "start"}));
    }

    // A paused stream refuses to stop (row StopOnPaused), and restart() gives up before anything
    // has been announced or called.
    TEST_P(StreamLifecycle, RestartOnPausedChangesNothing)
    {
        auto stream = makeStream();
        ASSERT_NO_FATAL_FAILURE(bringTo(*stream, Stream::Paused));
        EXPECT_FALSE(stream->restart());
        EXPECT_EQ(stream->currentState(), Stream::Paused);
        EXPECT_TRUE(stream->recorder().changes().empty());
        EXPECT_TRUE(stream->recorder().callNames().empty());
    }

    TEST_P(StreamLifecycle, RestartStopsAtTheFirstFailingStep)
    {
        auto stream = makeStream();
        ASSERT_NO_FATAL_FAILURE(bringTo(*stream, Stream::Running));
        // Set only now because bringTo() has to open the stream itself. The failing answer may
        // stay: the stream ends Closed, so no later step calls "open" again.
        stream->setResult("open", false);
        EXPECT_FALSE(stream->restart());
        EXPECT_EQ(stream->currentState(), Stream::Closed);
        EXPECT_EQ(stream->recorder().callNames(), (std::vector<std::string>{"stop", "close", "open"}));
    }

    // setUp brings a new stream into the state in which it is destroyed. It is handed the mode as
    // an argument, and the rows marked workerOnly are skipped inline.
    struct DestructionRow
    {
        const char* name;
        bool workerOnly;
        std::function<void(ScriptedStream&, bool withWorker)> setUp;
        const char* text;  // the one level-4 line, or null for none
    };

    // The table is local to the test because its lambdas use bringTo(), a protected member of the
    // fixture.
    TEST_P(StreamLifecycle, Destruction)
    {
        const DestructionRow rows[] = {
            {"Closed", false,
             [](ScriptedStream& s, bool) {
                 ASSERT_NO_FATAL_FAILURE(bringTo(s, Stream::Open));
                 ASSERT_TRUE(s.closeAsync().get());
             },
             nullptr},
            // openImpl is still running when the destructor stops the worker; the join waits for it.
            {"Opening", true,
             [](ScriptedStream& s, bool) {
                 // The gate is shared with the script because this lambda returns while openImpl
                 // is still using it; a reference to a local gate would dangle. Inline the row
                 // makes no sense: openAsync() would hold the very thread that has to destroy the
                 // stream.
                 auto gate = std::make_shared<Gate>();
                 s.setScript("open", [gate] {
                     gate->arrive();
                     holdUntilStopRequested();
                     return true;
                 });
                 s.openAsync();
                 // Makes sure the worker has taken the job. If the stream were destroyed earlier,
                 // openImpl might not run at all and the change Opening->Open expected below would
                 // be missing.
                 ASSERT_TRUE(gate->waitArrived());
             },
             openingText},
            // doWork() has answered "no further calls", so nothing of the subclass runs after its part is gone.
            {"Running", false,
             [](ScriptedStream& s, bool withWorker) {
                 // Started here rather than through bringTo(), whose clearing of the records may come after the
                 // one doWork() call and wipe it.
                 const auto started = s.startAsync();
                 ASSERT_TRUE(isReady(started));
                 ASSERT_TRUE(started.get());
                 ASSERT_EQ(s.currentState(), Stream::Running);
                 // Inline there is no worker to call doWork(), so there would be nothing to wait
                 // for.
                 if (withWorker)
                 {
                     ASSERT_TRUE(s.recorder().waitForWork(1));
                 }
             },
             notClosedText},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            if (row.workerOnly && !withWorker())
                continue;
            LogCapture log;
            auto stream = makeStream();
            // Keeps the test stream from closing itself, so that the destructor of Stream meets
            // the state that setUp left.
            stream->closeOnDestruction = false;
            // The recorder is shared, so it outlives the stream and still holds what was announced
            // during the destruction.
            auto recorder = stream->sharedRecorder();
            ASSERT_NO_FATAL_FAILURE(row.setUp(*stream, withWorker()));
            stream.reset();

            const auto errors = log.recordsAtLeast(3);
            if (row.text)
            {
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0].level, 4);
                EXPECT_EQ(errors[0].category, "Stream");
                EXPECT_EQ(errors[0].message, row.text);
            }
            else
                EXPECT_TRUE(errors.empty());
            if (std::string(row.name) == "Opening")
            {
                // The message speaks of opening although the last change leads to Open: the
                // transition was completed while the destructor was waiting for the worker.
                EXPECT_EQ(recorder->changes().back(), (Stream::StateChange{Stream::Opening, Stream::Open}))
                    << "the destructor waited for the running transition";
            }
        }
    }

    // Before the fix, an operation whose in-progress list held a state that changeState had set (as substreams
    // do) returned an empty shared future; waiting on it threw std::future_error, and in a substream's
    // destructor ended in std::terminate.
    TEST_P(StreamLifecycle, InProgressStateWithoutTransitionAnswersFalse)
    {
        // Each pair is a state and an operation that regards this state as its own transition in
        // progress. Open appears three times, because Opening, Starting and Resuming all lead to a
        // stream that is open.
        const std::pair<State, Op> rows[] = {
            {Stream::Closing, Op::Close}, {Stream::Opening, Op::Open}, {Stream::Starting, Op::Open},
            {Stream::Resuming, Op::Open}, {Stream::Starting, Op::Start}, {Stream::Stopping, Op::Stop},
            {Stream::Pausing, Op::Pause}, {Stream::Resuming, Op::Resume},
        };
        for (const auto& [state, op] : rows)
        {
            SCOPED_TRACE(Stream::stateToString(state));
            auto stream = makeStream();
            // Sets the state without starting a transition, so there is a state "in progress" but
            // no future that the request could join.
            stream->changeState(state);
            const auto future = request(*stream, op);
            ASSERT_TRUE(future.valid());
            ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            EXPECT_FALSE(future.get());
            EXPECT_EQ(stream->currentState(), state);
            // The destructor would otherwise find the stream in a transitional state that nothing
            // will ever end.
            stream->changeState(Stream::Closed);
        }
    }

    // Before the fix, step 2 of attemptStateChange only looked at the queue slot: a second request passed it
    // while the first was announcing, overwrote the state and the pending future, announced a second entry,
    // and one of the two jobs was lost with a broken promise.
    TEST_P(StreamLifecycle, TwoRacingRequestsClaimOneTransition)
    {
        // Sends a pause and a stop at the same moment from two threads to a running stream, again
        // and again, and checks that one claims the transition and the other is refused.
        auto stream = makeStream();
        ASSERT_NO_FATAL_FAILURE(bringTo(*stream, Stream::Running));
        stream->setResult("pause", true);
        stream->setResult("resume", true);
        // With a worker every round costs two 10 ms pauses after its transitions: about 20 s for the rounds.
        const int rounds = 1000;
        for (int round = 0; round < rounds; ++round)
        {
            SCOPED_TRACE(round);
            stream->recorder().clear();
            // A small barrier, new for every round: both threads spin until the count is 2, so
            // that their requests start as close together as possible.
            std::atomic<int> arrived{0};
            auto race = [&](Op op) {
                arrived.fetch_add(1);
                while (arrived.load() < 2)
                    std::this_thread::yield();
                return request(*stream, op);
            };
            auto pause = std::async(std::launch::async, race, Op::Pause);
            auto stop = std::async(std::launch::async, race, Op::Stop);
            ASSERT_EQ(pause.wait_for(waitBound), std::future_status::ready);
            ASSERT_EQ(stop.wait_for(waitBound), std::future_status::ready);
            const auto pauseFuture = pause.get();
            const auto stopFuture = stop.get();
            ASSERT_TRUE(isReady(pauseFuture));
            ASSERT_TRUE(isReady(stopFuture));
            bool paused = false;
            bool stopped = false;
            // A job that was lost would make get() throw a broken promise, which is reported here
            // instead of ending the test program.
            ASSERT_NO_THROW(paused = pauseFuture.get());
            ASSERT_NO_THROW(stopped = stopFuture.get());
            // Holds for every interleaving, even when the requests do not overlap. If pause wins,
            // stop is refused both in Pausing and in Paused; if stop wins, pause is refused both
            // in Stopping and in Open. Two times false would mean that neither transition was
            // carried out.
            ASSERT_NE(paused, stopped) << "exactly one request wins";

            const auto changes = stream->recorder().changes();
            // The entry and the end of the winning transition. More entries would mean that the
            // refused request had announced something too.
            ASSERT_EQ(changes.size(), 2u);
            const State transitional = paused ? Stream::Pausing : Stream::Stopping;
            EXPECT_EQ(changes[0], (Stream::StateChange{Stream::Running, transitional}));
            EXPECT_EQ(changes[1].oldState, transitional);
            // Both ways lead back to Running for the next round: resume from Paused, start from
            // Open. The changes made here are dropped by the clear() at the top of the loop.
            ASSERT_TRUE(isReady(paused ? stream->resumeAsync() : stream->startAsync()));
            ASSERT_EQ(stream->currentState(), Stream::Running);
        }
    }

    TEST_P(StreamLifecycle, StressRandomOperations)
    {
        auto stream = makeStream("StressStream");
        stream->setResult("pause", true);
        stream->setResult("resume", true);
        // Asks to be called again a millisecond later, so with a worker the calls of doWork() keep
        // mixing with the queued transitions. The cast is needed to get from the system clock's
        // own resolution to microseconds.
        stream->setWork([] { return Stream::NextCall(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) + std::chrono::milliseconds(1)); });

        constexpr int threads = 8;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        // Sized before the threads start and not resized afterwards. Each thread appends only to
        // its own inner list, so no lock is needed.
        std::vector<std::vector<std::shared_future<bool>>> futures(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                // A fixed seed per thread makes the sequence of picks repeatable; how the threads
                // interleave still differs from run to run.
                std::mt19937 random(1234u + static_cast<unsigned>(t));
                std::uniform_int_distribution<int> pick(0, 5);
                while (std::chrono::steady_clock::now() < end)
                {
                    futures[t].push_back(request(*stream, allOps[pick(random)]));
                    // Most requests are sent without waiting; after every sixteenth the thread
                    // waits for that answer, which mixes rapid requests with ones that follow a
                    // finished transition.
                    if (futures[t].size() % 16 == 0)
                        futures[t].back().wait_for(waitBound);
                }
            });
        for (auto& w : workers)
            w.join();

        size_t total = 0;
        for (auto& list : futures)
            for (auto& f : list)
            {
                // Asked before get(), which would block without limit on a job that was lost.
                ASSERT_TRUE(isReady(f)) << "no deadlock, no lost job";
                EXPECT_NO_THROW(f.get());
                ++total;
            }
        EXPECT_GT(total, 0u);

        // Every arrow of the transition table, failure columns included; nothing else may be announced.
        const Changes legal = {
            {Stream::Closed, Stream::Opening}, {Stream::Opening, Stream::Open}, {Stream::Opening, Stream::Closed},
            {Stream::Closed, Stream::Starting}, {Stream::Starting, Stream::Opening}, {Stream::Opening, Stream::Starting},
            {Stream::Starting, Stream::Running}, {Stream::Closed, Stream::Closed}, {Stream::Starting, Stream::Open},
            {Stream::Open, Stream::Starting}, {Stream::Open, Stream::Closing}, {Stream::Closing, Stream::Closed},
            {Stream::Closing, Stream::Open}, {Stream::Running, Stream::Stopping}, {Stream::Stopping, Stream::Open},
            {Stream::Stopping, Stream::Running}, {Stream::Running, Stream::Pausing}, {Stream::Pausing, Stream::Paused},
            {Stream::Pausing, Stream::Running}, {Stream::Running, Stream::Closing}, {Stream::Closing, Stream::Stopping},
            {Stream::Stopping, Stream::Closing}, {Stream::Running, Stream::Running}, {Stream::Paused, Stream::Resuming},
            {Stream::Resuming, Stream::Running}, {Stream::Resuming, Stream::Paused}, {Stream::Paused, Stream::Closing},
        };
        // Taken after every future has been answered, so no transition should be running any more;
        // the last check reads the record again to confirm it.
        const auto announcements = stream->recorder().announcements();
        ASSERT_FALSE(announcements.empty());
        for (const auto& a : announcements)
            ASSERT_NE(std::find(legal.begin(), legal.end(), a.change), legal.end()) << testing::PrintToString(a.change);
        EXPECT_EQ(announcements.front().change.oldState, Stream::Closed);
        // The announcements must form one chain: after Closed->Opening the next has to start from
        // Opening. A gap would mean that a change was lost, announced out of order or made by two
        // transitions at once.
        for (size_t i = 1; i < announcements.size(); ++i)
            ASSERT_EQ(announcements[i].change.oldState, announcements[i - 1].change.newState) << "announcement " << i;
        EXPECT_EQ(stream->currentState(), announcements.back().change.newState);
        EXPECT_EQ(stream->recorder().announcements().size(), announcements.size()) << "nothing moved afterwards";
    }

    TEST(StreamLifecycleWorker, OpenOnAStableStateStillCreatesTheWorker)
    {
        ScriptedStream stream("NoWorkerYet");
        // Reaches Running without any transition, so no worker has been needed so far.
        stream.changeState(Stream::Running);
        stream.recorder().clear();
        const auto open = stream.openAsync();
        ASSERT_EQ(open.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_TRUE(open.get());
        EXPECT_TRUE(stream.recorder().changes().empty());

        // The open request ran no impl, so the worker shows itself only here: stopImpl must run on
        // another thread that carries the stream's name. Without a worker it would run on the
        // test's thread.
        ASSERT_TRUE(stream.stopAsync().get());
        const auto calls = stream.recorder().calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_NE(calls[0].thread, std::this_thread::get_id());
        EXPECT_EQ(calls[0].threadName, "NoWorkerYet");
    }

    // Before the fix, a job queued while doWork() ran (or before the running flag was cleared) was never taken
    // when doWork() then threw: the requester waited until the stream was destroyed.
    TEST(StreamLifecycleWorker, JobQueuedWhileDoWorkThrowsStillRuns)
    {
        LogCapture log;
        ScriptedStream stream("ThrowingWork");
        Gate gate;
        stream.setWork([&gate]() -> Stream::NextCall {
            gate.arriveAndWait();
            throw std::runtime_error("work failed");
        });
        ASSERT_TRUE(stream.startAsync().get());
        ASSERT_TRUE(gate.waitArrived());

        // Asked while the worker is held inside doWork(), so the job can only be queued. Opening
        // the gate lets doWork() throw, and the worker still has to take this job before it ends.
        const auto stop = stream.stopAsync();
        EXPECT_NE(stop.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "queued for the worker";
        gate.release();
        ASSERT_TRUE(isReady(stop));
        EXPECT_TRUE(stop.get());
        EXPECT_EQ(stream.recorder().callNames(), (std::vector<std::string>{"open", "start", "stop"}));
        EXPECT_EQ(stream.currentState(), Stream::Open);

        // The worker is gone (it stops taking jobs before it ends): the next transition runs here.
        ASSERT_TRUE(stream.closeAsync().get());
        // The last recorded call is the close impl. That it ran on the test's own thread shows
        // that the stream no longer hands its jobs to the worker that ended.
        EXPECT_EQ(stream.recorder().calls().back().thread, std::this_thread::get_id());
        EXPECT_TRUE(waitForLog(log, 4, "Core.Threading.StoppableThread", "Caught unhandled exception in thread: work failed"));
    }

    // Before the fix, restart() on the stream's own worker waited on futures that only that worker resolves.
    TEST(StreamLifecycleWorker, RestartOnTheWorkerRefuses)
    {
        LogCapture log;
        ScriptedStream stream("RestartsItself");
        std::promise<bool> restarted;
        // doWork() is called many times, but a promise accepts just one value and throws on the
        // second, so restart() is tried in the first call only.
        std::atomic<bool> first{true};
        stream.setWork([&] {
            if (first.exchange(false))
                restarted.set_value(stream.restart());
            // An empty time point asks for further calls without naming a time; the check for ten
            // more calls below depends on it.
            return Stream::NextCall(std::optional<Stream::TimePoint>());
        });
        ASSERT_TRUE(stream.startAsync().get());
        auto result = restarted.get_future();
        ASSERT_EQ(result.wait_for(waitBound), std::future_status::ready);
        EXPECT_FALSE(result.get());
        const auto errors = log.recordsAtLeast(3);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, 4);
        EXPECT_EQ(errors[0].category, "Stream");
        // Looks just for the name of the method, so the rest of the message may be reworded.
        EXPECT_NE(errors[0].message.find("restart()"), std::string::npos);

        // Still working, still answering.
        const size_t calls = stream.recorder().workCount();
        EXPECT_TRUE(stream.recorder().waitForWork(calls + 10));
        EXPECT_EQ(stream.currentState(), Stream::Running);
        EXPECT_TRUE(stream.stopAsync().get());
    }

    // Destroys the stream while a stop request is queued behind a busy worker. The requester must
    // get an error from its future instead of waiting for ever.
    TEST(StreamLifecycleWorker, JobQueuedButNotTakenReportsABrokenPromise)
    {
        LogCapture log;
        auto stream = std::make_unique<ScriptedStream>("DroppedJob");
        stream->closeOnDestruction = false;
        auto recorder = stream->sharedRecorder();
        auto gate = std::make_shared<Gate>();
        stream->setWork([gate]() {
            gate->arrive();
            // Keeps the worker inside doWork() until the destructor asks it to stop, so it cannot
            // take the stop job before that.
            holdUntilStopRequested();
            return Stream::NextCall();
        });
        ASSERT_TRUE(stream->startAsync().get());
        ASSERT_TRUE(gate->waitArrived());
        const auto stop = stream->stopAsync();
        stream.reset();

        ASSERT_TRUE(isReady(stop));
        // Written out instead of EXPECT_THROW because the error code counts too: std::future_error
        // also stands for other misuse of futures.
        try
        {
            stop.get();
            ADD_FAILURE() << "expected a broken promise";
        }
        catch (const std::future_error& e)
        {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
        // The request had announced its entry but the impl was not called, so the stream was
        // destroyed while in Stopping, which gives the "not closed" message.
        EXPECT_EQ(recorder->callNames(), (std::vector<std::string>{"open", "start"})) << "stopImpl never ran";
        EXPECT_EQ(log.count(4, "Stream", notClosedText), 1);
    }

    TEST(StreamBasics, StateTextsAndQueries)
    {
        // The position of a text is the numeric value of its state, from 0 for Closed to 9 for
        // Closing. A state added to the enumeration has to be added at the same place here, and
        // the loop bound raised.
        const char* const texts[] = {"Closed", "Opening", "Open", "Starting", "Running",
                                     "Pausing", "Paused", "Resuming", "Stopping", "Closing"};
        ScriptedStream stream("Basics");
        for (int value = 0; value < 10; ++value)
        {
            const auto state = static_cast<State>(value);
            SCOPED_TRACE(texts[value]);
            EXPECT_EQ(Stream::stateToString(state), texts[value]);
            stream.changeState(state);
            // Starting counts as running, while Pausing, Resuming and Stopping do not.
            EXPECT_EQ(stream.isRunning(), state == Stream::Starting || state == Stream::Running);
            EXPECT_TRUE(stream.isStateOneOf({Stream::Closing, state}));
            // An empty list matches no state.
            EXPECT_FALSE(stream.isStateOneOf({}));
        }
        stream.changeState(Stream::Closed);
        EXPECT_FALSE(stream.isStateOneOf({Stream::Open, Stream::Running}));
    }

    TEST(StreamBasics, Defaults)
    {
        LogCapture log;
        ScriptedStream stream("Defaults");
        EXPECT_EQ(stream.name(), "Defaults");
        EXPECT_EQ(stream.matrixConvention(), 1);
        EXPECT_TRUE(stream.bounds().isEmpty());
        EXPECT_FALSE(stream.supportsPausing());
        // The stream is a plain object here, so this calls the stream's own reset(). In tests that
        // hold a unique_ptr, stream.reset() destroys the stream instead.
        EXPECT_FALSE(stream.reset());
        EXPECT_EQ(stream.uuid(), "");
        EXPECT_TRUE(stream.createDefaultStreamController());
        EXPECT_EQ(stream.threadingMode(), Stream::ThreadingMode::WorkerThread);
        // Asks for no record of any level: threadingMode() must not give its deprecation warning
        // to a stream that leaves supportsAsyncOperation() alone.
        EXPECT_TRUE(log.records().empty());
    }

    // Differs from its base in the overridden method alone. The false it returns must have no
    // effect but the warning.
    class LegacyStream : public ScriptedStream
    {
    public:
        LegacyStream() : ScriptedStream("Legacy") {}
        bool supportsAsyncOperation() override { return false; }
    };

    TEST(StreamBasics, OverridingSupportsAsyncOperationWarnsOnEveryCall)
    {
        LogCapture log;
        LegacyStream stream;
        const std::string text =
            "Stream uses deprecated method 'supportsAsyncOperation' (false) that does not have any effect. The "
            "ThreadingMode should be used instead to explicitly specify if the stream runs a worker thread.";
        EXPECT_EQ(stream.threadingMode(), Stream::ThreadingMode::WorkerThread);
        // The second call shows that the warning is repeated each time. Both calls still answer
        // WorkerThread, so the override does not change the mode.
        EXPECT_EQ(stream.threadingMode(), Stream::ThreadingMode::WorkerThread);
        EXPECT_EQ(log.count(3, "Stream", text), 2);
        EXPECT_EQ(log.records().size(), 2u);
    }

    TEST(StreamBasics, DescribeShowsTheStateAndAtLeastOneDecimal)
    {
        struct Row
        {
            const char* name;
            // The rate needs 10 full intervals, hence 11 frames: 10 frames span 9 intervals and
            // still show 0.0, while 11 frames at 80 ms span 800 ms and give 12.5 Hz.
            std::vector<uint64_t> arrivals;
            const char* text;
            double rate;
        };
        // Multiplies instead of adding up, so that cutting to whole milliseconds does not
        // accumulate. At 29.97 Hz the last of 11 frames lies at 333.67 ms, cut to 333; adding a
        // cut interval of 33 each time would end at 330.
        auto every = [](double intervalMs, int frames) {
            std::vector<uint64_t> out;
            for (int i = 0; i < frames; ++i)
                out.push_back(1700000000000ull + static_cast<uint64_t>(i * intervalMs));
            return out;
        };
        // The meter of a stream keeps 10 intervals and one decimal. 12.5 Hz is exact; a 29.97 Hz source with
        // millisecond arrival times measures 10 intervals in 333 ms, 30.03, shown as 30.0; 20 Hz is integral
        // and still gets its decimal.
        const Row rows[] = {
            {"NoFrames", {}, "Running | 0.0 Hz", 0.0},
            {"TooFewFrames", every(80, 10), "Running | 0.0 Hz", 0.0},
            {"Rate12.5", every(80, 11), "Running | 12.5 Hz", 12.5},
            {"Rate29.97", every(1000.0 / 29.97, 11), "Running | 30.0 Hz", 30.0},
            {"Rate20", every(50, 11), "Running | 20.0 Hz", 20.0},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            ScriptedStream stream("Describe");
            // Sets the state directly, so no worker runs and the frames emitted below are the only
            // ones measured.
            stream.changeState(Stream::Running);
            for (uint64_t t : row.arrivals)
                stream.signalStreamData.emitSignal(std::make_shared<TestFrame>(&stream, t));
            EXPECT_EQ(stream.describe(), row.text);
            // An exact comparison works because the rate is already rounded to one decimal: 30.03
            // comes back as 30.0.
            EXPECT_EQ(stream.updateRate(), row.rate);
            stream.changeState(Stream::Closed);
            EXPECT_EQ(stream.describe(), "Closed | 0.0 Hz") << "a state change restarts the measurement";
        }
    }

    TEST(StreamBasics, DeprecatedSignalConversions)
    {
        ScriptedStream stream("Deprecated");
        TestFrame frame(&stream, 42, 7);
        frame.payload = 1;

        // Old style in: the receiver gets a copy it may keep, never the caller's frame.
        const auto converted = stream.signalStreamDataDeprecated.toNew()(frame);
        const auto copy = std::get<0>(converted);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), &frame);
        EXPECT_EQ(copy->timestampArrival(), 42u);
        // The cast succeeds only if the copy kept the full type of the frame; a copy cut down to
        // StreamData would give null. The copy is then changed to prove that the caller's frame
        // shares nothing with it.
        auto* mutableCopy = const_cast<TestFrame*>(dynamic_cast<const TestFrame*>(copy.get()));
        ASSERT_NE(mutableCopy, nullptr);
        mutableCopy->payload = 2;
        mutableCopy->setTimestampArrival(uint64_t{43});
        EXPECT_EQ(frame.payload, 1);
        EXPECT_EQ(frame.timestampArrival(), 42u);

        // New style in: the old-style slot sees the very frame.
        const auto shared = std::make_shared<const TestFrame>(&stream, 5);
        const auto old = stream.signalStreamDataDeprecated.toOld()(std::make_tuple(std::shared_ptr<const StreamData>(shared)));
        // Compares addresses, since an equal copy would not do. The variable shared keeps the
        // frame alive while the converted arguments refer to it.
        EXPECT_EQ(&std::get<0>(old), shared.get());

        // Blocking the adapter blocks the data signal itself.
        int received = 0;
        auto connection = stream.signalStreamData.connect([&](std::shared_ptr<const StreamData>) { ++received; });
        stream.signalStreamDataDeprecated.setBlocked(true);
        stream.signalStreamData.emitSignal(shared);
        stream.signalStreamDataDeprecated.setBlocked(false);
        stream.signalStreamData.emitSignal(shared);
        // The frame sent while blocked is dropped, not kept for later: if it were delivered after
        // unblocking, the count would be 2.
        EXPECT_EQ(received, 1);
    }
}
