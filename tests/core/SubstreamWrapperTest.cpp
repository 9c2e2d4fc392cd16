// The substream wrapper with real workers on both sides: adopting a stream in every proxy state, following each
// completed change in both directions, a stream that cannot pause, destruction, and crossing changes made on
// both streams at once.
#include "Stream/core/SubstreamWrapper.h"

#include "TestStreamGroup.h"

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    using S = Stream::State;

    bool settle(const std::shared_future<bool>& future)
    {
        return isReady(future);
    }

    // Brings a stream from Closed to a stable state by its own operations.
    void bringTo(Stream& stream, S state)
    {
        switch (state)
        {
        case S::Closed:
            return;
        case S::Open:
            ASSERT_TRUE(settle(stream.openAsync()));
            return;
        case S::Running:
            ASSERT_TRUE(settle(stream.startAsync()));
            return;
        case S::Paused:
            ASSERT_TRUE(settle(stream.startAsync()));
            ASSERT_TRUE(settle(stream.pauseAsync()));
            return;
        default:
            FAIL() << "not a stable state: " << Stream::stateToString(state);
        }
    }

    // How the proxy gets into a state: the stable state before, and for a transitional state the operation that
    // is held at its impl.
    struct ProxyPath
    {
        S before;
        const char* heldImpl; // null for a stable state
        std::function<std::shared_future<bool>(Stream&)> request;
    };

    ProxyPath pathTo(S state)
    {
        const auto open = [](Stream& s) { return s.openAsync(); };
        const auto start = [](Stream& s) { return s.startAsync(); };
        const auto stop = [](Stream& s) { return s.stopAsync(); };
        const auto close = [](Stream& s) { return s.closeAsync(); };
        const auto pause = [](Stream& s) { return s.pauseAsync(); };
        const auto resume = [](Stream& s) { return s.resumeAsync(); };
        switch (state)
        {
        case S::Opening:
            return {S::Closed, "open", open};
        case S::Starting:
            return {S::Open, "start", start};
        case S::Pausing:
            return {S::Running, "pause", pause};
        case S::Resuming:
            return {S::Paused, "resume", resume};
        case S::Stopping:
            return {S::Running, "stop", stop};
        case S::Closing:
            return {S::Open, "close", close};
        default:
            return {state, nullptr, nullptr};
        }
    }
}

// One row per line of the adoption table: each proxy state, and for the states where the wrapped stream's own
// state matters, the variants that choose differently. The result is the wrapped stream's state right after the
// wrapper was built, while the proxy is still held in its state.
TEST(SubstreamWrapper, AdoptionBringsTheStreamToTheProxysState)
{
    struct Row
    {
        const char* name;
        S proxy;
        S wrapped;
        bool pausable;
        S expected;
    };
    const std::vector<Row> rows = {
        {"running proxy resumes a paused stream", S::Running, S::Paused, true, S::Running},
        {"running proxy starts an open stream", S::Running, S::Open, true, S::Running},
        {"starting proxy starts a closed stream", S::Starting, S::Closed, false, S::Running},
        {"resuming proxy starts an open stream that cannot pause", S::Resuming, S::Open, false, S::Running},
        {"open proxy opens a closed stream", S::Open, S::Closed, true, S::Open},
        {"opening proxy stops a running stream", S::Opening, S::Running, true, S::Open},
        {"stopping proxy leaves an open stream", S::Stopping, S::Open, true, S::Open},
        {"closed proxy closes a running stream", S::Closed, S::Running, true, S::Closed},
        {"closing proxy closes an open stream", S::Closing, S::Open, true, S::Closed},
        {"paused proxy starts and pauses a closed stream", S::Paused, S::Closed, true, S::Paused},
        {"paused proxy: a stream that cannot pause stands in Open", S::Paused, S::Running, false, S::Open},
        {"pausing proxy pauses an open stream", S::Pausing, S::Open, true, S::Paused},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TestGroup group;
        const ProxyPath path = pathTo(row.proxy);
        bringTo(group, path.before);
        Gate gate;
        std::shared_future<bool> held;
        if (path.heldImpl)
        {
            group.setScript(path.heldImpl,
                            [&]
                            {
                                gate.arriveAndWait();
                                return true;
                            });
            held = path.request(group);
            ASSERT_TRUE(gate.waitArrived());
        }
        ASSERT_EQ(group.currentState(), row.proxy);

        auto owned = std::make_unique<PausableStream>(row.pausable);
        Stream* wrapped = owned.get();
        bringTo(*wrapped, row.wrapped);
        {
            SubstreamWrapper wrapper(std::move(owned), &group);
            EXPECT_EQ(wrapper.stream(), wrapped);
            EXPECT_EQ(wrapped->currentState(), row.expected);
            EXPECT_EQ(group.currentState(), row.proxy) << "adoption does not touch the proxy";
            if (path.heldImpl)
            {
                gate.release();
                ASSERT_TRUE(settle(held));
            }
        }
    }
}

// One row per line of the translation table, in both directions where the row allows: the acting stream makes
// one change from a synchronised state, and the other stream ends in the state given.
TEST(SubstreamWrapper, CompletedChangesAreFollowed)
{
    struct Row
    {
        const char* name;
        bool proxyActs;
        bool pausable;
        S start;
        std::function<std::shared_future<bool>(Stream&)> change;
        S actor;
        S follower;
    };
    const auto open = [](Stream& s) { return s.openAsync(); };
    const auto start = [](Stream& s) { return s.startAsync(); };
    const auto stop = [](Stream& s) { return s.stopAsync(); };
    const auto close = [](Stream& s) { return s.closeAsync(); };
    const auto pause = [](Stream& s) { return s.pauseAsync(); };
    const auto resume = [](Stream& s) { return s.resumeAsync(); };
    const std::vector<Row> rows = {
        {"proxy opens", true, true, S::Closed, open, S::Open, S::Open},
        {"proxy starts from Open", true, true, S::Open, start, S::Running, S::Running},
        {"proxy starts from Closed", true, true, S::Closed, start, S::Running, S::Running},
        {"proxy pauses", true, true, S::Running, pause, S::Paused, S::Paused},
        {"proxy pauses, stream cannot", true, false, S::Running, pause, S::Paused, S::Open},
        {"proxy resumes", true, true, S::Paused, resume, S::Running, S::Running},
        {"proxy resumes, stream cannot pause", true, false, S::Paused, resume, S::Running, S::Running},
        {"proxy stops", true, true, S::Running, stop, S::Open, S::Open},
        {"proxy closes from Open", true, true, S::Open, close, S::Closed, S::Closed},
        {"proxy closes from Running", true, true, S::Running, close, S::Closed, S::Closed},
        {"proxy closes from Paused", true, true, S::Paused, close, S::Closed, S::Closed},
        {"stream opens", false, true, S::Closed, open, S::Open, S::Open},
        {"stream starts", false, true, S::Open, start, S::Running, S::Running},
        {"stream pauses", false, true, S::Running, pause, S::Paused, S::Paused},
        {"stream resumes", false, true, S::Paused, resume, S::Running, S::Running},
        {"stream stops", false, true, S::Running, stop, S::Open, S::Open},
        {"stream closes", false, true, S::Open, close, S::Closed, S::Closed},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TestGroup group;
        bringTo(group, row.start);
        auto owned = std::make_unique<PausableStream>(row.pausable);
        PausableStream* wrapped = owned.get();
        SubstreamWrapper wrapper(std::move(owned), &group);
        const S synced = row.start == S::Paused && !row.pausable ? S::Open : row.start;
        ASSERT_EQ(wrapped->currentState(), synced);

        Stream& actor = row.proxyActs ? static_cast<Stream&>(group) : *wrapped;
        Stream& follower = row.proxyActs ? static_cast<Stream&>(*wrapped) : group;
        std::shared_future<bool> result = row.change(actor);
        // The acting stream announces its final state, and the follower's transition runs in that slot, before
        // the actor's future is resolved.
        ASSERT_TRUE(settle(result));
        EXPECT_TRUE(result.get());
        EXPECT_EQ(actor.currentState(), row.actor);
        EXPECT_EQ(follower.currentState(), row.follower);
    }
}

// The proxy's own announcement of a stop made on behalf of the wrapped stream must not come back to it.
TEST(SubstreamWrapper, StoppingTheStreamStopsTheProxyWithoutEcho)
{
    TestGroup group;
    Recorder proxyRecorder;
    proxyRecorder.listenTo(group);
    bringTo(group, S::Running);
    auto owned = std::make_unique<PausableStream>();
    PausableStream* wrapped = owned.get();
    SubstreamWrapper wrapper(std::move(owned), &group);
    ASSERT_EQ(wrapped->currentState(), S::Running);
    wrapped->recorder().clear();
    proxyRecorder.clear();

    ASSERT_TRUE(settle(wrapped->stopAsync()));

    EXPECT_EQ(group.currentState(), S::Open);
    EXPECT_EQ(proxyRecorder.changes(),
              (std::vector<Stream::StateChange>{{S::Running, S::Stopping}, {S::Stopping, S::Open}}));
    EXPECT_EQ(wrapped->recorder().changes(),
              (std::vector<Stream::StateChange>{{S::Running, S::Stopping}, {S::Stopping, S::Open}}));
    EXPECT_EQ(wrapped->recorder().callNames(), std::vector<std::string>{"stop"});
}

TEST(SubstreamWrapper, DestructionClosesTheStreamAndLeavesTheProxy)
{
    TestGroup group;
    Recorder proxyRecorder;
    proxyRecorder.listenTo(group);
    bringTo(group, S::Running);
    auto owned = std::make_unique<PausableStream>();
    std::shared_ptr<Recorder> wrappedRecorder = owned->sharedRecorder();
    auto wrapper = std::make_unique<SubstreamWrapper>(std::move(owned), &group);
    proxyRecorder.clear();

    wrapper.reset();

    EXPECT_EQ(group.currentState(), S::Running);
    EXPECT_TRUE(proxyRecorder.changes().empty());
    const std::vector<Stream::StateChange> changes = wrappedRecorder->changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().newState, S::Closed);
}

// Crossing changes: the proxy and the wrapped stream are stopped from two threads at the same moment, many times.
// Every wait is bounded; a hang fails the iteration.
TEST(SubstreamWrapper, CrossingStopsFromTwoThreads)
{
    TestGroup group;
    auto owned = std::make_unique<PausableStream>();
    PausableStream* wrapped = owned.get();
    SubstreamWrapper wrapper(std::move(owned), &group);
    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE("iteration " + std::to_string(i));
        ASSERT_TRUE(settle(group.startAsync()));
        ASSERT_EQ(wrapped->currentState(), S::Running);

        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        std::shared_future<bool> proxyStop, streamStop;
        std::thread first(
            [&]
            {
                started.wait();
                proxyStop = group.stopAsync();
            });
        std::thread second(
            [&]
            {
                started.wait();
                streamStop = wrapped->stopAsync();
            });
        go.set_value();
        first.join();
        second.join();
        ASSERT_TRUE(settle(proxyStop));
        ASSERT_TRUE(settle(streamStop));
        // Whichever stop came second may have found its stream already stopping, but both end in Open.
        EXPECT_EQ(group.currentState(), S::Open);
        EXPECT_EQ(wrapped->currentState(), S::Open);
    }
}

// Opposite changes crossing: from Open, the proxy closes while the wrapped stream starts. When both final
// announcements reach the wrapper at once, each asks the other stream for a transition its state allows, and
// each sync would wait for the other stream's announcement lock while its own announcement holds its stream's:
// only one direction may sync at a time.
TEST(SubstreamWrapper, CrossingOppositeChangesFromTwoThreads)
{
    TestGroup group;
    auto owned = std::make_unique<PausableStream>();
    PausableStream* wrapped = owned.get();
    SubstreamWrapper wrapper(std::move(owned), &group);
    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE("iteration " + std::to_string(i));
        // The last round may have left the two apart: close both, then open through the proxy.
        ASSERT_TRUE(settle(group.closeAsync()));
        ASSERT_TRUE(settle(wrapped->closeAsync()));
        ASSERT_TRUE(settle(group.openAsync()));
        ASSERT_EQ(wrapped->currentState(), S::Open);

        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        std::shared_future<bool> proxyClose, streamStart;
        std::thread first(
            [&]
            {
                started.wait();
                proxyClose = group.closeAsync();
            });
        std::thread second(
            [&]
            {
                started.wait();
                streamStart = wrapped->startAsync();
            });
        go.set_value();
        first.join();
        second.join();
        ASSERT_TRUE(settle(proxyClose)) << "hung";
        ASSERT_TRUE(settle(streamStart)) << "hung";
        // Neither hangs. While one direction syncs, a change of the other stream is not passed on, so the two
        // may end apart (the proxy closed, the stream running); each ends in a stable state.
        EXPECT_TRUE(group.isStateOneOf({S::Closed, S::Running}));
        EXPECT_TRUE(wrapped->isStateOneOf({S::Closed, S::Running}));
    }
}
