// The thread-safe signal with real threads: a cut on another thread waits for the running slot, concurrent
// emissions are serialised, blocking a connection takes no signal lock, and a receiver's disconnectAll never
// inverts the lock order against a slot that connects it. Every wait is bounded; a case that would hang
// aborts with a message instead, since a deadlocked thread cannot be joined.
#include "Stream/core/Signal.h"

#include "Host/signal/SignalBlocker.h"
#include "Host/signal/SignalConnection.h"
#include "Host/signal/SignalReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    constexpr auto kBound = std::chrono::seconds(10);

    // Waits for the future within the bound; a timeout means a deadlock, which no later check could report.
    template <typename Future>
    void awaitOrAbort(Future& future, const char* what)
    {
        if (future.wait_for(kBound) != std::future_status::ready)
        {
            std::fprintf(stderr, "timed out waiting for %s: deadlock\n", what);
            std::fflush(stderr);
            std::abort();
        }
    }

    struct Receiver : SignalReceiver
    {
        explicit Receiver(std::function<void()> action = {}) : action(std::move(action)) {}
        ~Receiver() override { disconnectAll(); }
        void onSignal()
        {
            ++calls;
            if (action)
                action();
        }

        std::function<void()> action;
        std::atomic<int> calls{0};
    };
}

// Rows: every way to cut a connection, and blocking the signal, from a second thread while the first one is
// inside the slot. The second thread must come back only after the slot (and so the emission) has ended,
// and the slot must never run again.
TEST(SignalThreads, CutOnAnotherThreadWaitsForTheRunningSlot)
{
    using Signal = SignalImpl<true>;
    struct Row
    {
        const char* name;
        std::function<void(Signal&, Receiver&, SignalConnection&)> cut;
    };
    const Row rows[] = {
        {"handle disconnect", [](Signal&, Receiver&, SignalConnection& c) { c.disconnect(); }},
        {"signal disconnect by connection", [](Signal& s, Receiver&, SignalConnection& c) { EXPECT_TRUE(s.disconnect(&c)); }},
        {"signal disconnect by receiver", [](Signal& s, Receiver& r, SignalConnection&) { EXPECT_EQ(s.disconnect(&r), 1); }},
        {"signal disconnectAll", [](Signal& s, Receiver&, SignalConnection&) { EXPECT_EQ(s.disconnectAll(), 1); }},
        {"receiver disconnectAll", [](Signal&, Receiver& r, SignalConnection&) { r.disconnectAll(); }},
        {"signal blocked", [](Signal& s, Receiver&, SignalConnection&) { EXPECT_FALSE(s.setBlocked(true)); }},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Signal signal;
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> slotFinished{false};
        Receiver receiver([&] {
            if (receiver.calls > 1)
                return;
            entered.set_value();
            awaitOrAbort(released, "the release of the slot");
            slotFinished = true;
        });
        auto connection = signal.connect(&receiver, &Receiver::onSignal);

        auto emitter = std::async(std::launch::async, [&] { signal.emitSignal(); });
        auto enteredFuture = entered.get_future();
        awaitOrAbort(enteredFuture, "the slot to start");

        auto cutter = std::async(std::launch::async, [&] {
            row.cut(signal, receiver, *connection);
            return slotFinished.load();
        });
        // Not a synchronisation: the slot is held, so the cut cannot have returned, however long we look.
        EXPECT_EQ(cutter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        release.set_value();
        awaitOrAbort(emitter, "the emission");
        awaitOrAbort(cutter, "the cut");
        EXPECT_TRUE(cutter.get()) << "the cut returned while the slot was still running";

        signal.emitSignal();
        EXPECT_EQ(receiver.calls, 1);
    }
}

// Hammer: several threads emit numbered emissions at once; each emission's slot calls must be contiguous and
// each thread's emissions must arrive in its own order. The log is a plain vector: only the signal's lock
// protects it, so ThreadSanitizer reports any emission that is not serialised.
TEST(SignalThreads, ConcurrentEmissionsAreSerialised)
{
    constexpr int kThreads = 4;
    constexpr int kEmissions = 400;
    constexpr int kSlots = 3;
    struct Call
    {
        int thread, sequence, slot;
    };
    SignalImpl<true, int, int> signal;
    std::vector<Call> log;
    for (int slot = 0; slot < kSlots; ++slot)
        signal.connect([&log, slot](int thread, int sequence) { log.push_back({thread, sequence, slot}); });

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<void>> emitters;
    for (int thread = 0; thread < kThreads; ++thread)
        emitters.push_back(std::async(std::launch::async, [&, thread] {
            awaitOrAbort(start, "the start");
            for (int sequence = 0; sequence < kEmissions; ++sequence)
                signal.emitSignal(thread, sequence);
        }));
    go.set_value();
    for (auto& emitter : emitters)
        awaitOrAbort(emitter, "an emitter");

    ASSERT_EQ(log.size(), size_t(kThreads * kEmissions * kSlots));
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < log.size(); i += kSlots)
    {
        const Call& first = log[i];
        for (int slot = 0; slot < kSlots; ++slot)
        {
            ASSERT_EQ(log[i + slot].thread, first.thread) << "interleaved emission at " << i;
            ASSERT_EQ(log[i + slot].sequence, first.sequence) << "interleaved emission at " << i;
            ASSERT_EQ(log[i + slot].slot, slot);
        }
        ASSERT_EQ(first.sequence, next[first.thread]++) << "thread " << first.thread << " out of order";
    }
}

// Two threads are each inside a slot of their own signal, holding its lock, and each blocks a connection of
// the other's signal. Were blocking a connection to take the signal's lock, each would wait for the other.
TEST(SignalThreads, BlockingAConnectionOfABusySignalTakesNoLock)
{
    using Signal = SignalImpl<true>;
    struct Row
    {
        const char* name;
        std::function<void(SignalConnection&)> block;
    };
    const Row rows[] = {
        {"setBlocked", [](SignalConnection& c) { EXPECT_FALSE(c.setBlocked(true)); }},
        {"SignalBlocker", [](SignalConnection& c) {
             SignalBlocker blocker(c);
             EXPECT_TRUE(c.isBlocked());
         }},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Signal first, second;
        std::promise<void> firstInside, secondInside;
        std::shared_future<void> firstArrived = firstInside.get_future().share();
        std::shared_future<void> secondArrived = secondInside.get_future().share();
        std::shared_ptr<SignalConnection> firstConnection, secondConnection;
        std::atomic<int> firstCalls{0}, secondCalls{0};
        firstConnection = first.connect([&] {
            if (++firstCalls > 1)
                return;
            firstInside.set_value();
            awaitOrAbort(secondArrived, "the second slot");
            row.block(*secondConnection);
        });
        secondConnection = second.connect([&] {
            if (++secondCalls > 1)
                return;
            secondInside.set_value();
            awaitOrAbort(firstArrived, "the first slot");
            row.block(*firstConnection);
        });

        auto one = std::async(std::launch::async, [&] { first.emitSignal(); });
        auto two = std::async(std::launch::async, [&] { second.emitSignal(); });
        awaitOrAbort(one, "the first emission");
        awaitOrAbort(two, "the second emission");
        EXPECT_EQ(firstCalls, 1);
        EXPECT_EQ(secondCalls, 1);
    }
}

// The receiver ABBA case. Thread A emits the first signal, and its slot connects the receiver to the second
// signal (signal lock, then the receiver's). Thread B keeps running the receiver's disconnectAll, which cuts
// connections of both signals. A receiver that held its own lock while cutting would wait for the first
// signal while thread A waits for the receiver; ThreadSanitizer would also report the inverted lock order.
TEST(SignalThreads, ReceiverDisconnectAllAgainstAConnectingSlot)
{
    constexpr int kRounds = 2000;
    SignalImpl<true> first, second;
    Receiver receiver;
    first.connect([&] {
        second.connect(&receiver, &Receiver::onSignal);
        first.connect(&receiver, &Receiver::onSignal);
    });
    first.connect(&receiver, &Receiver::onSignal);

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto emitter = std::async(std::launch::async, [&] {
        awaitOrAbort(start, "the start");
        for (int round = 0; round < kRounds; ++round)
        {
            first.emitSignal();
            second.emitSignal();
        }
    });
    auto cutter = std::async(std::launch::async, [&] {
        awaitOrAbort(start, "the start");
        for (int round = 0; round < kRounds; ++round)
            receiver.disconnectAll();
    });
    go.set_value();
    awaitOrAbort(emitter, "the emitting thread");
    awaitOrAbort(cutter, "the disconnecting thread");

    receiver.disconnectAll();
    EXPECT_EQ(receiver.numConnections(), 0u);
    EXPECT_EQ(first.disconnect(&receiver), 0);
    EXPECT_EQ(second.disconnect(&receiver), 0);
    EXPECT_GT(receiver.calls, 0);
}
