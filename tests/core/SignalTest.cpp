// The signal template on one thread: slot order and membership, recursion, blocking, argument copies,
// throwing slots, destruction with live handles, cleanup, and the adapter over a newer signal.
// The tables run for both forms and for a signal with and without an argument, because the parameterless
// form has a base of its own (the debouncer) and the thread-safe form a lock that every path must release.
#include "Stream/core/Signal.h"
#include "Stream/core/DeprecatedSignal.h"

#include "Host/signal/SignalBlocker.h"
#include "Host/signal/SignalConnection.h"
#include "Host/signal/SignalReceiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace Veltrano;

namespace
{
    // Bools get words because std::to_string would print them as 1 or 0, and a trace such as "2 1
    // | R" could then not tell a result from a count.
    template <typename T>
    std::string text(const T& value)
    {
        if constexpr (std::is_same<T, bool>::value)
            return value ? "true" : "false";
        else
            return std::to_string(value);
    }

    // Drives one signal and writes what happens into a trace: slot names as they are called, "|" for each
    // outer emission, "[" and "]" around an emission made from inside a slot, and recorded results.
    template <typename Signal>
    struct Harness;

    // The partial specialisation unpacks the argument list, so slots and emissions can be written
    // once for both signatures. Argument types must be value-initialisable, since the emitters
    // below build them with Args{}.
    template <bool threadSafe, typename... Args>
    struct Harness<SignalImpl<threadSafe, Args...>>
    {
        using Signal = SignalImpl<threadSafe, Args...>;
        using Slot = typename Signal::Slot;
        // Lets Blocking add its deferring row for the parameterless forms alone, and picks the
        // suffix of the test name.
        static constexpr bool parameterless = sizeof...(Args) == 0;

        // Writes into the harness's trace through a reference, so it must end before the harness
        // does. The scripts keep it as a local, which ends before the trace is read.
        struct Receiver : SignalReceiver
        {
            Receiver(Harness& harness, std::string name) : harness(harness), name(std::move(name)) {}
            // Cuts in the derived destructor, while name and the harness reference still exist; by
            // the time the base destructor runs, the members a slot would use are gone.
            ~Receiver() override { disconnectAll(); }
            void onSignal(Args...) { harness.trace.push_back(name); }
            // The "c" suffix shows in the trace that the const member function was called:
            // connecting both forms of receiver R gives "R Rc".
            void onSignalConst(Args...) const { harness.trace.push_back(name + "c"); }

            Harness& harness;
            std::string name;
        };

        // A slot that notes its name.
        Slot note(std::string name)
        {
            // The name is captured by value because the caller's string is gone once connect
            // returns; this is captured as a pointer, so the harness must outlive the slot.
            return [this, name](Args...) { trace.push_back(name); };
        }

        // A slot that notes its name, then runs the action.
        Slot call(std::string name, std::function<void()> action)
        {
            // The name goes into the trace before the action runs, so whatever the action causes
            // appears after it: A emitting from its slot reads "A [ ... ]".
            return [this, name, action](Args...) {
                trace.push_back(name);
                action();
            };
        }

        // Args{}... passes a zero for the int forms and expands to nothing for the parameterless
        // ones, so one script serves both.
        void emit()
        {
            trace.push_back("|");
            signal.emitSignal(Args{}...);
        }

        // The brackets are written whether or not the signal delivers anything, so a dropped or
        // blocked emission is visible as "[ ]" with nothing between.
        void emitNested(const Signal& target)
        {
            trace.push_back("[");
            target.emitSignal(Args{}...);
            trace.push_back("]");
        }
        // Emits without a marker, for a second signal whose slots write into the same trace; the
        // "|" stays reserved for the harness's own signal.
        static void emitQuietly(const Signal& target) { target.emitSignal(Args{}...); }
        void emitNested() { emitNested(signal); }

        template <typename T>
        void record(const T& value)
        {
            trace.push_back(text(value));
        }

        // Joins with single spaces and no leading one, because the separator is skipped while out
        // is still empty: the items "|", "A", "B" give "| A B", which must equal a row's expected
        // text character for character.
        std::string joined() const
        {
            std::string out;
            for (const auto& item : trace)
                out += (out.empty() ? "" : " ") + item;
            return out;
        }

        // Declared before the signal: slots that outlive a script still point into it while they are freed.
        std::vector<std::string> trace;
        Signal signal;
    };

    // One expected text serves every signal form the row is run for; a behaviour that exists in
    // just some forms has to be added under if constexpr, as Blocking does.
    template <typename Signal>
    struct Row
    {
        const char* name;
        std::function<void(Harness<Signal>&)> script;
        const char* expected;
    };

    template <typename Signal>
    void runRows(const std::vector<Row<Signal>>& rows)
    {
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            // A new harness for each row keeps connections, blocked flags and unused recursion
            // permits from leaking into the next one.
            Harness<Signal> harness;
            // Many slots capture the script's locals by reference and stay in the signal after the
            // script returns. Nothing may emit from here on; the slots are merely freed with the
            // harness.
            row.script(harness);
            // EXPECT rather than ASSERT, so a failing row does not hide the results of the rows
            // after it.
            EXPECT_EQ(harness.joined(), row.expected);
        }
    }

    // Empty on purpose: the state lives in the harness that runRows makes for each row.
    template <typename Signal>
    class SignalTables : public ::testing::Test
    {
    };
    using AllForms = ::testing::Types<SignalImpl<false>, SignalImpl<true>, SignalImpl<false, int>, SignalImpl<true, int>>;

    class FormNames
    {
    public:
        // Builds the readable suffix of each typed test, for example "threadSafeInt" for
        // SignalImpl<true, int>, in place of a bare index.
        template <typename Signal>
        static std::string GetName(int)
        {
            return std::string(Signal::isThreadSafe ? "threadSafe" : "plain") +
                   (Harness<Signal>::parameterless ? "NoArgs" : "Int");
        }
    };
    TYPED_TEST_SUITE(SignalTables, AllForms, FormNames);
}

// Rows: the order guarantee and every way a slot enters or leaves the list, including the calls that must
// change nothing (empty slot, null object, a second cut, a foreign connection).
TYPED_TEST(SignalTables, OrderAndMembership)
{
    using H = Harness<TypeParam>;
    using Receiver = typename H::Receiver;
    const std::vector<Row<TypeParam>> rows = {
        {"order A, B",
         [](H& h) {
             h.signal.connect(h.note("A"));
             h.signal.connect(h.note("B"));
             h.emit();
             h.emit();
         },
         "| A B | A B"},
        {"cut B, connect C gives A, C",
         [](H& h) {
             h.signal.connect(h.note("A"));
             auto b = h.signal.connect(h.note("B"));
             h.emit();
             b->disconnect();
             h.signal.connect(h.note("C"));
             h.emit();
         },
         "| A B | A C"},
        {"connect during an emission: not called now nor by a nested emission, last next time",
         [](H& h) {
             // std::exchange clears the flag before anything else happens, so the nested call of A
             // returns at once instead of connecting a second D and emitting again. The nested
             // pass therefore gives "A B", the outer one resumes at B, and D first appears in the
             // second emission.
             bool first = true;
             h.signal.connect(h.call("A", [&] {
                 if (!std::exchange(first, false))
                     return;
                 h.signal.connect(h.note("D"));
                 h.signal.allowOneRecursion();
                 h.emitNested();
             }));
             h.signal.connect(h.note("B"));
             h.emit();
             h.emit();
         },
         "| A [ A B ] B | A B D"},
        {"connect during a nested emission: not called by the rest of the enclosing one",
         [](H& h) {
             // The counter tells the calls of A apart: 1 is the outer call and emits, 2 is the
             // nested call and connects D, 3 belongs to the second emission and does nothing. D is
             // missing both from the rest of the nested pass and from the outer B that follows.
             int calls = 0;
             h.signal.connect(h.call("A", [&] {
                 ++calls;
                 if (calls == 1)
                 {
                     h.signal.allowOneRecursion();
                     h.emitNested();
                 }
                 else if (calls == 2)
                     h.signal.connect(h.note("D"));
             }));
             h.signal.connect(h.note("B"));
             h.emit();
             h.emit();
         },
         "| A [ A B ] B | A B D"},
        {"a slot cuts a later connection",
         [](H& h) {
             // Declared empty because A's slot has to refer to a connection made after it. It must
             // be assigned before the first emission, or the slot would dereference null. The
             // second emission cuts it again, which has no effect.
             std::shared_ptr<SignalConnection> c;
             h.signal.connect(h.call("A", [&] { c->disconnect(); }));
             h.signal.connect(h.note("B"));
             c = h.signal.connect(h.note("C"));
             h.signal.connect(h.note("D"));
             h.emit();
             h.emit();
         },
         "| A B D | A B D"},
        {"a slot cuts an earlier connection",
         [](H& h) {
             // A has already run when B cuts it, so the first emission still shows it and the
             // second does not.
             auto a = h.signal.connect(h.note("A"));
             h.signal.connect(h.call("B", [&] { a->disconnect(); }));
             h.signal.connect(h.note("C"));
             h.emit();
             h.emit();
         },
         "| A B C | B C"},
        {"a slot cuts its own connection, runs to its end and is gone after the emission",
         [](H& h) {
             std::shared_ptr<SignalConnection> b;
             h.signal.connect(h.note("A"));
             b = h.signal.connect(h.call("B", [&] {
                 // The slot goes on using its captures after this call, so the signal must not
                 // free a running slot on a cut. The "end" in the trace proves that the body
                 // finished.
                 b->disconnect();
                 h.trace.push_back("end");
             }));
             h.signal.connect(h.note("C"));
             h.emit();
             // Three entries became two: the cut entry was removed when the emission ended,
             // without waiting for another emission.
             h.record(h.signal.numEntries());
             h.emit();
         },
         "| A B end C 2 | A C"},
        {"a connection made and cut during one emission is never called and gone after it",
         [](H& h) {
             bool first = true;
             h.signal.connect(h.call("A", [&] {
                 if (!std::exchange(first, false))
                     return;
                 // D is both waiting for its first emission and already cut. The count of 1
                 // afterwards shows that such an entry is dropped rather than joined to the list.
                 auto d = h.signal.connect(h.note("D"));
                 d->disconnect();
             }));
             h.emit();
             h.record(h.signal.numEntries());
             h.emit();
         },
         "| A 1 | A"},
        {"disconnect by receiver returns 2, then 0",
         [](H& h) {
             // The same receiver and method are connected twice on purpose. Duplicates are
             // separate connections, so the first cut returns 2, and N, which has no receiver,
             // survives.
             Receiver r(h, "R");
             h.signal.connect(&r, &Receiver::onSignal);
             h.signal.connect(h.note("N"));
             h.signal.connect(&r, &Receiver::onSignal);
             h.record(h.signal.disconnect(&r));
             h.record(h.signal.disconnect(&r));
             h.record(r.numConnections());
             h.emit();
         },
         "2 0 0 | N"},
        {"a null receiver cuts exactly the connections made without one",
         [](H& h) {
             Receiver r(h, "R");
             h.signal.connect(h.note("N1"));
             h.signal.connect(&r, &Receiver::onSignal);
             h.signal.connect(nullptr, h.note("N2"));
             // The cast selects the overload that takes a receiver. N1, connected without a
             // receiver, and N2, connected with a null one, count as the same kind, giving 2; R
             // keeps its one connection.
             h.record(h.signal.disconnect(static_cast<const SignalReceiver*>(nullptr)));
             h.record(r.numConnections());
             h.emit();
         },
         "2 1 | R"},
        {"the same connection cut twice: true, then false",
         [](H& h) {
             Receiver r(h, "R");
             auto other = h.signal.connect(&r, &Receiver::onSignal);
             auto a = h.signal.connect(&r, &Receiver::onSignal);
             // Both connections have the same receiver and method, so this has to match by
             // identity. The "other" connection stays, which is why the receiver still lists 1 and
             // R is called once.
             h.record(h.signal.disconnect(a.get()));
             h.record(h.signal.disconnect(a.get()));
             // A third cut, this time through the handle, must not take another connection off the
             // receiver's count.
             a->disconnect();
             h.record(r.numConnections());
             h.emit();
         },
         "true false 1 | R"},
        {"a connection of another signal is refused and stays connected",
         [](H& h) {
             typename H::Signal other;
             auto o = other.connect(h.note("O"));
             // The refusal must leave the foreign connection untouched, so the row goes on to
             // check its state and then to emit the other signal.
             h.record(h.signal.disconnect(o.get()));
             h.record(o->isConnected());
             H::emitQuietly(other);
         },
         "false true O"},
        {"an empty slot gives an empty handle and connects nothing",
         [](H& h) {
             Receiver r(h, "R");
             // Both the plain and the receiver overload are tried. The second must refuse before
             // it registers with the receiver, or numConnections would report a connection that
             // the signal does not have.
             h.record(h.signal.connect(typename H::Slot()) == nullptr);
             h.record(h.signal.connect(&r, typename H::Slot()) == nullptr);
             h.record(h.signal.numEntries());
             h.record(r.numConnections());
             h.emit();
         },
         "true true 0 0 |"},
        {"a null object gives an empty handle and connects nothing",
         [](H& h) {
             // A null object differs from the null receiver two rows of connects accept elsewhere:
             // connect(nullptr, slot) has a slot it can call, while a member function without its
             // object has nothing to run on.
             const Receiver* none = nullptr;
             h.record(h.signal.connect(none, &Receiver::onSignal) == nullptr);
             h.record(h.signal.connect(none, &Receiver::onSignalConst) == nullptr);
             h.record(h.signal.numEntries());
             h.emit();
         },
         "true true 0 |"},
        {"the member-function form calls the object and makes it the receiver",
         [](H& h) {
             Receiver r(h, "R");
             // The const reference checks that a read-only object can be connected through a const
             // member function; both connections still count on the one receiver, hence 2.
             const Receiver& readOnly = r;
             auto c = h.signal.connect(&r, &Receiver::onSignal);
             h.signal.connect(&readOnly, &Receiver::onSignalConst);
             h.record(c->receiver() == &r);
             h.record(r.numConnections());
             h.emit();
         },
         "true 2 | R Rc"},
    };
    runRows(rows);
}

// Rows: when an emission from inside a slot is dropped and when it runs, and who consumes the permit.
TYPED_TEST(SignalTables, Recursion)
{
    using H = Harness<TypeParam>;
    const std::vector<Row<TypeParam>> rows = {
        {"a self-emission reaches nobody",
         [](H& h) {
             // The outer emission is not ended by the dropped one: B still runs after "[ ]".
             h.signal.connect(h.call("A", [&] { h.emitNested(); }));
             h.signal.connect(h.note("B"));
             h.emit();
         },
         "| A [ ] B"},
        {"allowOneRecursion: every live slot once, then the third level is dropped",
         [](H& h) {
             // Call 1 grants the permit and emits; call 2 runs inside that emission and tries
             // again without a permit, giving the empty "[ ]". The guard "calls <= 2" keeps the
             // script finite even if that third level were delivered.
             int calls = 0;
             h.signal.connect(h.call("A", [&] {
                 if (++calls == 1)
                     h.signal.allowOneRecursion();
                 if (calls <= 2)
                     h.emitNested();
             }));
             h.signal.connect(h.note("B"));
             h.emit();
         },
         "| A [ A [ ] B ] B"},
        {"cut your own connection, then emit",
         [](H& h) {
             std::shared_ptr<SignalConnection> a;
             a = h.signal.connect(h.call("A", [&] {
                 // No permit is granted here. Once the running connection is cut, an emission from
                 // its slot no longer counts as recursive, so B and C are reached inside the
                 // brackets and again when the outer pass goes on.
                 a->disconnect();
                 h.emitNested();
             }));
             h.signal.connect(h.note("B"));
             h.signal.connect(h.note("C"));
             h.emit();
             h.emit();
         },
         "| A [ B C ] B C | B C"},
        {"block your own connection, then emit",
         [](H& h) {
             bool first = true;
             std::shared_ptr<SignalConnection> a;
             a = h.signal.connect(h.call("A", [&] {
                 if (!std::exchange(first, false))
                     return;
                 // Blocking the running connection lifts the recursion check just as cutting it
                 // does, but the blocker ends with the slot, so A is back in the second emission.
                 // There the flag makes it return before emitting.
                 SignalBlocker blocker(*a);
                 h.emitNested();
             }));
             h.signal.connect(h.note("B"));
             h.signal.connect(h.note("C"));
             h.emit();
             h.emit();
         },
         "| A [ B C ] B C | A B C"},
        {"A emits B, B emits A: the inner emission of A is dropped",
         [](H& h) {
             typename H::Signal other;
             // The recursion check has to hold across signals: when b emits, a is still running
             // further up the stack, so the innermost brackets stay empty.
             other.connect(h.call("b", [&] { h.emitNested(h.signal); }));
             h.signal.connect(h.call("a", [&] { h.emitNested(other); }));
             h.emit();
         },
         "| a [ b [ ] ]"},
        {"an ordinary emission consumes the permit",
         [](H& h) {
             h.signal.connect(h.call("A", [&] { h.emitNested(); }));
             // Granted outside any slot, the permit is spent by the next outer emission itself.
             // A's nested attempt is therefore dropped in the first emission exactly as in the
             // second.
             h.signal.allowOneRecursion();
             h.emit();
             h.emit();
         },
         "| A [ ] | A [ ]"},
        {"a blocked emission leaves the permit",
         [](H& h) {
             int calls = 0;
             h.signal.connect(h.call("A", [&] {
                 if (++calls > 1)
                     return;
                 // The permit is granted before the signal is blocked. The first nested emission
                 // is stopped by the block and gives "[ ]"; the second one still finds the permit
                 // and delivers A and B.
                 h.signal.allowOneRecursion();
                 h.signal.setBlocked(true);
                 h.emitNested();
                 h.signal.setBlocked(false);
                 h.emitNested();
             }));
             h.signal.connect(h.note("B"));
             h.emit();
         },
         "| A [ ] [ A B ] B"},
    };
    runRows(rows);
}

// Rows: the signal's blocked flag, a connection's blocked flag, the blocker that restores either, and the
// deferring of parameterless signals, which a blocked signal must not record.
TYPED_TEST(SignalTables, Blocking)
{
    using H = Harness<TypeParam>;
    std::vector<Row<TypeParam>> rows = {
        {"setBlocked returns false, true, true and nothing is replayed",
         [](H& h) {
             h.signal.connect(h.note("A"));
             // setBlocked returns the state before the call, so the three results are false, true,
             // true. The blocked emission leaves a bare "|", and the single A at the end shows
             // that it was not made up for later.
             h.record(h.signal.setBlocked(true));
             h.emit();
             h.record(h.signal.setBlocked(true));
             h.record(h.signal.setBlocked(false));
             h.emit();
         },
         "false | true true | A"},
        {"blocking from inside a slot: the rest of the emission runs, the next one calls nothing",
         [](H& h) {
             // The signal's flag is looked at when an emission starts, not before each slot, so B
             // still runs in the emission that A blocks.
             h.signal.connect(h.call("A", [&] { h.signal.setBlocked(true); }));
             h.signal.connect(h.note("B"));
             h.emit();
             h.emit();
         },
         "| A B |"},
        {"a blocked connection is skipped and later called again in its old place",
         [](H& h) {
             h.signal.connect(h.note("A"));
             auto b = h.signal.connect(h.note("B"));
             h.signal.connect(h.note("C"));
             // Blocking leaves the entry where it is; a cut and a new connect would have moved B
             // behind C.
             h.record(b->setBlocked(true));
             h.emit();
             h.record(b->setBlocked(false));
             h.emit();
         },
         "false | A C true | A B C"},
        {"a slot blocks a later connection of the running emission",
         [](H& h) {
             std::shared_ptr<SignalConnection> c;
             // Unlike the signal's flag, a connection's flag is read when its turn comes, so C is
             // skipped within the same emission.
             h.signal.connect(h.call("A", [&] { c->setBlocked(true); }));
             h.signal.connect(h.note("B"));
             c = h.signal.connect(h.note("C"));
             h.emit();
         },
         "| A B"},
        {"a SignalBlocker on the signal restores the previous state",
         [](H& h) {
             h.signal.connect(h.note("A"));
             {
                 SignalBlocker blocker(h.signal);
                 h.emit();
             }
             h.emit();
             // Blocked by hand before the second blocker, so that "restore" and "unblock" give
             // different results: the final record must be true, while a blocker that just
             // unblocked would leave false.
             h.signal.setBlocked(true);
             {
                 SignalBlocker blocker(h.signal);
             }
             h.record(h.signal.setBlocked(false));
         },
         "| | A true"},
        {"a SignalBlocker on a connection restores the previous state",
         [](H& h) {
             h.signal.connect(h.note("A"));
             auto b = h.signal.connect(h.note("B"));
             {
                 SignalBlocker outer(*b);
                 {
                     // The inner blocker finds the connection already blocked and must leave it
                     // so. If it unblocked instead, B would appear in the first emission, inside
                     // the outer blocker's scope.
                     SignalBlocker inner(*b);
                 }
                 h.emit();
             }
             h.emit();
         },
         "| A | A B"},
    };
    // The deferring calls are made just for the parameterless form; if constexpr keeps this branch
    // from being instantiated for the int forms. The added row is also why rows is not const here.
    if constexpr (H::parameterless)
    {
        rows.push_back({"a deferring signal only sets emission-pending, unless it is blocked",
                        [](H& h) {
                            h.signal.connect(h.note("A"));
                            // While deferring, the emission records itself as pending and calls
                            // nobody. Switching deferring off delivers it, which puts A between
                            // "true" and "false", and clears the pending state.
                            h.signal.setDeferring(true);
                            h.emit();
                            h.record(h.signal.isEmissionPending());
                            h.signal.setDeferring(false);
                            h.record(h.signal.isEmissionPending());
                            // Blocked first, then deferring: the emission must be discarded by the
                            // block before it can be recorded, so nothing is pending afterwards.
                            h.signal.setBlocked(true);
                            h.signal.setDeferring(true);
                            h.emit();
                            h.record(h.signal.isEmissionPending());
                        },
                        "| true A false | false"});
    }
    runRows(rows);
}

namespace
{
    // Typed tests vary over types, so the flag comes wrapped in std::false_type or std::true_type
    // and is unwrapped here. Each test then picks its own argument list.
    template <typename ThreadSafe>
    class SignalForms : public ::testing::Test
    {
    protected:
        static constexpr bool threadSafe = ThreadSafe::value;
    };
    class ThreadSafeNames
    {
    public:
        template <typename T>
        static std::string GetName(int)
        {
            return T::value ? "threadSafe" : "plain";
        }
    };
    using BothForms = ::testing::Types<std::false_type, std::true_type>;
    TYPED_TEST_SUITE(SignalForms, BothForms, ThreadSafeNames);

    struct Frame
    {
        int value = 0;
    };

    // True when another thread can take the signal's lock (and so connect) within a generous bound.
    template <typename Signal>
    bool lockIsFree(const Signal& signal)
    {
        // The attempt has to come from another thread. Slots in these tests connect and emit on
        // the emitting thread, so trying again from there would not reveal a lock left held. The
        // generic slot fits any argument list.
        auto connected = std::async(std::launch::async, [&signal] { return signal.connect([](auto&&...) {}); });
        if (connected.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            // Returning false would not work: the destructor of a future from std::async waits for
            // its task, so the test would hang on the very lock it is reporting.
            ADD_FAILURE() << "the signal's lock was still held after the emission";
            std::abort();
        }
        auto handle = connected.get();
        handle->disconnect();
        return true;
    }
}

// Each slot gets its own copy of a value argument, whatever the previous slot did to its copy; the emitter's
// value is moved in once. Reference arguments reach every slot as the very object the emitter passed.
TYPED_TEST(SignalForms, ValueArgumentsAreCopiedPerSlot)
{
    SignalImpl<TestFixture::threadSafe, std::string, std::shared_ptr<int>, std::vector<int>> signal;
    std::vector<std::string> seen;
    // Damages its copies after logging them: the string and pointer are moved away and the list is
    // cleared. If copies were shared between slots, the next line in seen would read ":null:0"
    // instead of "frame:7:3".
    auto take = [&](std::string text, std::shared_ptr<int> number, std::vector<int> list) {
        seen.push_back(text + ":" + (number ? std::to_string(*number) : "null") + ":" + std::to_string(list.size()));
        std::string stolen = std::move(text);
        std::shared_ptr<int> stolenNumber = std::move(number);
        list.clear();
        stolen += "!";
    };
    signal.connect(take);
    signal.connect(take);
    // Mixes references and a value. The 9 appended here goes into this slot's own list, so the
    // slot after it must still see three elements.
    signal.connect([&](const std::string& text, const std::shared_ptr<int>& number, std::vector<int> list) {
        seen.push_back(text + ":" + (number ? std::to_string(*number) : "null") + ":" + std::to_string(list.size()));
        list.push_back(9);
    });
    signal.connect(take);
    std::string text = "frame";
    // The string is passed as an lvalue and must survive in the caller, while the pointer and list
    // are temporaries.
    signal.emitSignal(text, std::make_shared<int>(7), {1, 2, 3});
    EXPECT_EQ(seen, (std::vector<std::string>{"frame:7:3", "frame:7:3", "frame:7:3", "frame:7:3"}));
    EXPECT_EQ(text, "frame");

    // With reference parameters the addresses must match, and both increments land in the caller's
    // counter, giving 2.
    SignalImpl<TestFixture::threadSafe, const std::string&, int&> byReference;
    const std::string name = "id";
    int counter = 0;
    byReference.connect([&](const std::string& received, int& count) {
        EXPECT_EQ(&received, &name);
        ++count;
    });
    byReference.connect([&](const std::string& received, int& count) {
        EXPECT_EQ(&received, &name);
        ++count;
    });
    byReference.emitSignal(name, counter);
    EXPECT_EQ(counter, 2);
}

// Removes the other owners one by one, so that the frame can be alive only through the pointer the
// slot kept, then drops that one as well.
TYPED_TEST(SignalForms, SlotThatKeepsAFrameKeepsItAlive)
{
    SignalImpl<TestFixture::threadSafe, std::shared_ptr<const Frame>> signal;
    std::shared_ptr<const Frame> kept;
    signal.connect([&](std::shared_ptr<const Frame> frame) { kept = std::move(frame); });
    auto frame = std::make_shared<Frame>();
    frame->value = 42;
    // A weak pointer observes the frame without adding an owner, which would otherwise spoil the
    // check.
    std::weak_ptr<const Frame> watch = frame;
    // Moving gives up the test's own reference; disconnectAll then removes the slot, leaving kept
    // as the owner.
    signal.emitSignal(std::move(frame));
    signal.disconnectAll();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(kept.get(), watch.lock().get());
    EXPECT_EQ(kept->value, 42);
    // Expiry right after this reset shows that the signal holds no leftover copy of the argument.
    kept.reset();
    EXPECT_TRUE(watch.expired());
}

// A throw ends the emission but not the signal: the running connection is restored (else the next emission
// would be taken for a recursive one and dropped), cleanup runs, and the lock is released.
TYPED_TEST(SignalForms, ThrowingSlot)
{
    using Signal = SignalImpl<TestFixture::threadSafe, int>;
    Signal signal;
    std::vector<std::string> calls;
    bool throwNow = true;
    signal.connect([&](int) {
        calls.push_back("A");
        // Connects D during the emission that is about to fail, so the test also covers a
        // connection still waiting to join the list when the throw comes.
        if (throwNow)
            signal.connect([&](int) { calls.push_back("D"); });
    });
    signal.connect([&](int) {
        calls.push_back("B");
        if (throwNow)
            throw std::runtime_error("slot failed");
    });
    signal.connect([&](int) { calls.push_back("C"); });

    EXPECT_THROW(signal.emitSignal(1), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
    // A, B and C plus D: the waiting connection is admitted even though the emission did not end
    // normally.
    EXPECT_EQ(signal.numEntries(), 4u);
    // Checked after the count, because the probe connects an entry of its own, and a cut entry can
    // remain in the list until the next cleanup.
    EXPECT_TRUE(lockIsFree(signal));

    // Stops B from throwing and also A from connecting a second D, so the next emission lists each
    // name once.
    throwNow = false;
    calls.clear();
    signal.emitSignal(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C", "D"}));
}

// A throw from a nested emission passes through both levels, and each level restores its own state.
TYPED_TEST(SignalForms, ThrowThroughNestedEmission)
{
    SignalImpl<TestFixture::threadSafe> signal;
    std::vector<std::string> calls;
    int aCalls = 0;
    bool throwNow = true;
    signal.connect([&] {
        calls.push_back("A");
        if (++aCalls == 1)
        {
            // Without the permit the nested emission would be dropped and the throw would come
            // from the outer B, so just one level would unwind.
            signal.allowOneRecursion();
            signal.emitSignal();
        }
    });
    signal.connect([&] {
        calls.push_back("B");
        if (throwNow)
            throw std::runtime_error("inner");
    });
    EXPECT_THROW(signal.emitSignal(), std::runtime_error);
    // The first A is the outer call, the second A and B are nested. The exception leaves through
    // the outer A's slot, so the outer pass does not get to B.
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "A", "B"}));
    throwNow = false;
    calls.clear();
    // Presetting the counter makes the next call of A number 2, which skips the nested emission
    // and leaves a plain pass over both slots.
    aCalls = 1;
    signal.emitSignal();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
}

namespace
{
    // The destructor cuts while calls still exists, for the same reason as the harness's receiver.
    // The counter is a plain int because these tests call the slot on one thread.
    struct CountingReceiver : SignalReceiver
    {
        ~CountingReceiver() override { disconnectAll(); }
        void onValue(int) { ++calls; }
        int calls = 0;
    };
}

// Handles and receivers outlive the signal: the handles report not connected, cutting them does nothing,
// the receivers no longer list the connections, and the slots with their captures are gone.
TYPED_TEST(SignalForms, DestroyingTheSignalEndsEveryConnection)
{
    using Signal = SignalImpl<TestFixture::threadSafe, int>;
    CountingReceiver receiver;
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    auto signal = std::make_unique<Signal>();
    auto own = signal->connect(&receiver, &CountingReceiver::onValue);
    auto plain = signal->connect([capture](int) {});
    // From here the slot holds the only strong reference, so watch expires exactly when the signal
    // frees that slot.
    capture.reset();
    std::shared_ptr<SignalConnection> pending;
    signal->connect([&](int) {
        // Connects once, from inside a slot, so that destruction also meets a connection that was
        // added while an emission was running.
        if (!pending)
            pending = signal->connect(&receiver, &CountingReceiver::onValue);
    });
    signal->emitSignal(1);
    ASSERT_NE(pending, nullptr);
    // The handle own and the pending connection both list this receiver, though the pending one
    // has not been called yet; that is why calls is still 1 at the end.
    EXPECT_EQ(receiver.numConnections(), 2u);

    signal.reset();
    EXPECT_FALSE(own->isConnected());
    EXPECT_FALSE(plain->isConnected());
    EXPECT_FALSE(pending->isConnected());
    EXPECT_EQ(receiver.numConnections(), 0u);
    EXPECT_TRUE(watch.expired());
    // These calls run after the signal is gone, so a handle must not reach back into it; the same
    // goes for the receiver's disconnectAll.
    own->disconnect();
    plain->disconnect();
    receiver.disconnectAll();
    EXPECT_EQ(receiver.calls, 1);
}

// Cutting by connection only marks the entry: the slot and its captures stay until the next cleanup, which
// the end of the next outermost emission or a cut by receiver while idle performs.
TYPED_TEST(SignalForms, CutByConnectionKeepsTheEntryUntilCleanup)
{
    using Signal = SignalImpl<TestFixture::threadSafe, int>;
    Signal signal;
    int calls = 0;
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    // Both slots share one capture, so watch shows whether the last of them has been freed, while
    // numEntries shows each step on the way.
    auto first = signal.connect([capture, &calls](int) { ++calls; });
    auto second = signal.connect([capture, &calls](int) { ++calls; });
    capture.reset();

    EXPECT_TRUE(signal.disconnect(first.get()));
    EXPECT_EQ(signal.numEntries(), 2u);
    // Skips the cut entry, so calls is 1, and cleans up at its end: two entries become one. The
    // capture lives on in the second slot.
    signal.emitSignal(0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(signal.numEntries(), 1u);
    EXPECT_FALSE(watch.expired());

    second->disconnect();
    EXPECT_EQ(signal.numEntries(), 1u);
    EXPECT_FALSE(watch.expired());
    // Returns 0 although the second connection had no receiver, because it was already cut and is
    // not counted again. The call still cleans up, which takes the entries from 1 to 0 and frees
    // the capture.
    EXPECT_EQ(signal.disconnect(static_cast<const SignalReceiver*>(nullptr)), 0);
    EXPECT_EQ(signal.numEntries(), 0u);
    EXPECT_TRUE(watch.expired());
}

namespace
{
    // Runs an action when destroyed; captured by a slot, it runs when the signal frees that slot.
    struct OnDestroy
    {
        // Hold it through a shared_ptr, as the test below does: every copy of the object itself
        // would run the action once more when destroyed.
        explicit OnDestroy(std::function<void()> action) : action(std::move(action)) {}
        ~OnDestroy() { action(); }
        std::function<void()> action;
    };
}

// Before the fix, cleanup destroyed the cut slots while it compacted the list, so a capture whose destructor
// used the same signal (a cut by receiver that cleans up again, a connect) ran on a half-moved list.
TYPED_TEST(SignalForms, CaptureDestructorMayUseTheSignal)
{
    using Signal = SignalImpl<TestFixture::threadSafe, int>;
    Signal signal;
    std::vector<std::string> calls;
    auto guard = std::make_shared<OnDestroy>([&] {
        // Starts a second cleanup from within the first. The eight live connections have a
        // receiver, so this cut does not touch them.
        signal.disconnect(static_cast<const SignalReceiver*>(nullptr));
        signal.connect([&](int) { calls.push_back("late"); });
    });
    auto dying = signal.connect([guard](int) {});
    // Leaves the slot as the last owner, so the action runs when the signal frees that slot and
    // not at the end of the test.
    guard.reset();
    CountingReceiver receiver;
    // These entries sit behind the dying one, so removing it means moving all eight. A lost or
    // doubled entry would show in the call counts of 8 and 16.
    for (int i = 0; i < 8; ++i)
        signal.connect(&receiver, &CountingReceiver::onValue);
    dying->disconnect();

    // The cut entry is skipped, then freed by the cleanup at the end. That connects "late" after
    // the slots have run, giving 8 + 1 = 9 entries, and "late" is first called by the next
    // emission.
    signal.emitSignal(0);
    EXPECT_EQ(receiver.calls, 8);
    EXPECT_EQ(signal.numEntries(), 9u);
    signal.emitSignal(0);
    EXPECT_EQ(receiver.calls, 16);
    EXPECT_EQ(calls, std::vector<std::string>{"late"});
}

namespace
{
    struct StreamFrame
    {
        int value = 0;
    };
    using FrameSignal = SignalImpl<true, std::shared_ptr<const StreamFrame>>;
    using OldFrameSignal = DeprecatedSignal<FrameSignal, const StreamFrame&>;

    // The two converters are the adapter's whole knowledge of the types: the first turns old
    // arguments into the new signal's tuple, the second turns that tuple back for old-style slots.
    std::unique_ptr<OldFrameSignal> makeAdapter(FrameSignal& signal)
    {
        return std::make_unique<OldFrameSignal>(
            signal,
            [](const StreamFrame& frame) {
                // Copies the frame into shared ownership, because a new-style slot may keep the
                // pointer after the caller's object is gone.
                return std::make_tuple(std::shared_ptr<const StreamFrame>(std::make_shared<StreamFrame>(frame)));
            },
            [](const std::tuple<std::shared_ptr<const StreamFrame>>& args) {
                // The tuple type is spelled out because std::make_tuple would decay the reference
                // and copy the frame. The reference is valid as long as something owns the frame
                // behind args.
                return std::tuple<const StreamFrame&>(*std::get<0>(args));
            });
    }
}

// The adapter has no connections of its own: it refuses foreign handles, blocks the new signal itself, and
// its end is the end of every connection of the new signal.
TEST(DeprecatedSignal, ActsOnTheNewSignal)
{
    FrameSignal signal;
    FrameSignal foreign;
    CountingReceiver receiver;
    // Held by pointer so that the test can end the adapter while the signal lives on and check
    // what is left.
    auto adapter = makeAdapter(signal);

    // Addresses are recorded for comparison and must not be dereferenced: the frame of the
    // old-style emission may be freed once that emission ends.
    std::vector<const StreamFrame*> seenNew;
    auto direct = signal.connect([&](std::shared_ptr<const StreamFrame> frame) { seenNew.push_back(frame.get()); });
    std::vector<const StreamFrame*> seenOld;
    auto old = adapter->connect(&receiver, [&](const StreamFrame& frame) { seenOld.push_back(&frame); });
    auto other = foreign.connect([](std::shared_ptr<const StreamFrame>) {});

    EXPECT_FALSE(adapter->disconnect(nullptr));
    EXPECT_FALSE(adapter->disconnect(other.get()));
    EXPECT_TRUE(other->isConnected());

    // The old slot sees the very frame the new signal carries.
    auto frame = std::make_shared<const StreamFrame>();
    signal.emitSignal(frame);
    ASSERT_EQ(seenOld.size(), 1u);
    EXPECT_EQ(seenOld[0], frame.get());

    // An old-style emission carries a copy, never the caller's frame.
    StreamFrame original;
    // Reaches the new-style slot as well, since the adapter emits through the new signal; seenNew
    // therefore grows to 2.
    adapter->emitSignal(original);
    ASSERT_EQ(seenNew.size(), 2u);
    EXPECT_NE(seenNew[1], &original);

    // Returns the previous state, as the signal's own setBlocked does, and the state read back is
    // that of the new signal. The emission that follows must leave seenNew at 2.
    EXPECT_FALSE(adapter->setBlocked(true));
    EXPECT_TRUE(signal.isBlocked());
    signal.emitSignal(frame);
    EXPECT_EQ(seenNew.size(), 2u);
    EXPECT_TRUE(adapter->setBlocked(false));
    EXPECT_FALSE(signal.isBlocked());

    // Connected directly to the signal, yet the adapter accepts the handle, because what counts is
    // the signal a connection belongs to and not who made it.
    auto cut = signal.connect([](std::shared_ptr<const StreamFrame>) {});
    EXPECT_TRUE(adapter->disconnect(cut.get()));
    EXPECT_FALSE(adapter->disconnect(cut.get()));

    EXPECT_EQ(receiver.numConnections(), 1u);
    // Also ends direct, which was made without the adapter, while other stays connected because it
    // belongs to the foreign signal.
    adapter.reset();
    EXPECT_FALSE(direct->isConnected());
    EXPECT_FALSE(old->isConnected());
    EXPECT_TRUE(other->isConnected());
    EXPECT_EQ(receiver.numConnections(), 0u);
    EXPECT_EQ(signal.numEntries(), 0u);
    // The signal itself outlives its adapter and can still emit; it simply has nobody left to
    // call.
    signal.emitSignal(frame);
    EXPECT_EQ(seenNew.size(), 2u);
}
