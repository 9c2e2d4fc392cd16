// The instrument store: the flags, main instrument and log line of every operation, the change detection of
// modify/modifyAll, the payload operations (with a payload that counts its copies and destructions) and the
// refusal of calls made from inside a modify callback.
#include "Stream/core/ThreadSafeInstruments.h"

#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

using namespace Veltrano;

namespace
{
    using Store = ThreadSafeInstruments<UnusedSpecial>;
    using IM = InstrumentModification;

    // These bits are compared with the raw value() of InstrumentModifications, so a sum names an
    // exact set: poses | changed is 5, mainChanged | changed is 6. An unexpected extra bit fails a
    // test just as a missing one does.
    constexpr uint32_t none = 0;
    constexpr uint32_t poses = 1;
    constexpr uint32_t mainChanged = 2;
    constexpr uint32_t changed = 4;

    // Keeps the order in which instruments() yields, so comparing the result checks the store's
    // sorting as well as its contents.
    std::vector<std::string> ids(const ThreadSafeInstrumentsBase& store)
    {
        std::vector<std::string> result;
        for (const TrackingInstrument& i : store.instruments())
            result.push_back(i.id.ID());
        return result;
    }

    // Differs from the identity in one element, the x offset. With a non-zero x the pose cannot be
    // mistaken for the neutral one that a new or reset instrument holds.
    Eigen::Matrix4d translation(double x)
    {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 3) = x;
        return m;
    }

    // The error lines of the store, as "message"; any other level or category shows up as a mismatch.
    std::vector<std::string> storeErrors(const LogCapture& capture)
    {
        std::vector<std::string> result;
        for (const Log::Record& r : capture.records())
        {
            // Records that do not fit are turned into text instead of being dropped, so a line at
            // the wrong level or category breaks the comparison and shows up in the failure
            // output.
            if (r.level == 4 && r.category == "ThreadSafeInstruments")
                result.push_back(r.message);
            else
                result.push_back("unexpected: level " + std::to_string(r.level) + " [" + r.category + "] " +
                                 r.message);
        }
        return result;
    }

    // One row of the table: the first fields build the starting store, operation runs once on it,
    // and the remaining fields are the complete expected outcome. The operation returns its own
    // flags, so a row that needs further setup can do it inside the lambda and drop those flags.
    struct StoreCase
    {
        const char* name;
        std::vector<std::string> startIds;    // created in this order
        std::optional<std::string> startMain;  // selected by ID after creation
        // Also used with an empty store: selecting 5 there is accepted without a range error, and
        // the next created instrument must bring the main index back to 0.
        std::optional<uint32_t> startIndex;    // selected by index after that
        std::function<InstrumentModifications(Store&)> operation;
        uint32_t flags;
        std::string mainId;
        uint32_t mainIndex;
        std::string error;  // the one expected error line; empty: none
    };
}

// The edge cases of every selecting, creating and removing operation, plus the positions that move when an
// instrument is created or removed in front of the main one (the main index follows the main ID, so setMain
// compares against the real position).
TEST(InstrumentStore, OperationTable)
{
    // Where a row gives no startMain, the main instrument is the first of its startIds, since the
    // first create selects itself. That is why rows starting with {"a", "b"} and no selection
    // expect main "a" at 0.
    const std::vector<StoreCase> cases = {
        {"first create becomes main", {}, {}, {}, [](Store& s) { return s.create(TrackerID("a", "", "A"), true); },
         mainChanged | changed, "a", 0, ""},
        {"second create only adds", {"a"}, {}, {}, [](Store& s) { return s.create(TrackerID("b", "", "B"), true); },
         changed, "a", 0, ""},
        {"create existing ID", {"a"}, {}, {}, [](Store& s) { return s.create(TrackerID("a", "m", "other"), false); },
         none, "a", 0, "create: Instrument with ID a already exists"},
        {"createWithPrefix fills the gap", {"p-0", "p-2"}, {}, {},
         [](Store& s) { return s.createWithPrefix("p-", "probe", "m1", true); }, changed, "p-0", 0, ""},
        {"setMain to current index", {"a", "b", "c"}, "b", {}, [](Store& s) { return s.setMain(1); }, none, "b", 1,
         ""},
        {"setMain to another index", {"a", "b", "c"}, "b", {}, [](Store& s) { return s.setMain(2); }, mainChanged,
         "c", 2, ""},
        {"setMain past the end", {"a", "b", "c"}, "b", {}, [](Store& s) { return s.setMain(3); }, none, "b", 1,
         "Index 3 exceeds size of instruments"},
        {"setMain on empty store", {}, {}, {}, [](Store& s) { return s.setMain(5); }, mainChanged, "", 5, ""},
        {"create after setMain on empty store", {}, {}, 5u,
         [](Store& s) { return s.create(TrackerID("a", "", ""), true); }, mainChanged | changed, "a", 0, ""},
        {"setMainById current ID names nothing", {}, {}, {}, [](Store& s) { return s.setMainById(""); }, none, "",
         0, ""},
        {"setMainById unknown", {"a", "b"}, {}, {}, [](Store& s) { return s.setMainById("zz"); }, none, "a", 0,
         "setMainById: Instrument with ID zz not found"},
        {"setMainById existing", {"a", "b"}, {}, {}, [](Store& s) { return s.setMainById("b"); }, mainChanged, "b",
         1, ""},
        {"remove main", {"a", "b", "c"}, "b", {}, [](Store& s) { return s.remove("b"); }, mainChanged | changed, "a",
         0, ""},
        {"remove other", {"a", "b", "c"}, "b", {}, [](Store& s) { return s.remove("c"); }, changed, "b", 1, ""},
        {"remove last", {"a"}, {}, {}, [](Store& s) { return s.remove("a"); }, mainChanged | changed, "", 0, ""},
        {"remove last with empty main ID", {""}, {}, {}, [](Store& s) { return s.remove(""); }, changed, "", 0,
         ""},
        {"remove unknown", {"a"}, {}, {}, [](Store& s) { return s.remove("x"); }, none, "a", 0,
         "remove: Instrument with ID x not found"},
        // The first remaining ID is empty, so the main ID stays on the removed instrument and names nothing.
        {"remove main before empty ID", {"", "b"}, "b", {}, [](Store& s) { return s.remove("b"); }, changed, "b", 1,
         ""},
        {"clear", {"a", "b"}, {}, {}, [](Store& s) { return s.clear(); }, mainChanged | changed, "", 0, ""},
        {"clear with empty main ID", {""}, {}, {}, [](Store& s) { return s.clear(); }, changed, "", 0, ""},
        {"clear empty store", {}, {}, {}, [](Store& s) { return s.clear(); }, none, "", 0, ""},
        // {a, b} with main b: "0a" sorts first and pushes b to position 2.
        {"create in front of main", {"a", "b"}, "b", {},
         [](Store& s) { return s.create(TrackerID("0a", "", ""), true); }, changed, "b", 2, ""},
        {"setMain after create in front", {"a", "b"}, "b", {},
         [](Store& s) {
             // The flags of this create are dropped, so the row checks setMain alone. The order is
             // now 0a, a, b with main b at 2, and index 1 means a. Had the store kept b's old
             // position 1, setMain(1) would look like no change and return none.
             s.create(TrackerID("0a", "", ""), true);
             return s.setMain(1);
         },
         mainChanged, "a", 1, ""},
        {"remove in front of main", {"a", "b"}, "b", {},
         [](Store& s) {
             // Moves b from 1 to 2, and the removal moves it back to 1. The expected flag is
             // changed without mainChanged: a shifted index does not count as a new main
             // instrument as long as the main ID stays.
             s.create(TrackerID("0a", "", ""), true);
             return s.remove("0a");
         },
         changed, "b", 1, ""},
        {"update unknown ID", {"a"}, {}, {},
         [](Store& s) { return s.update("x", translation(1), 1.0, 10, 0); }, none, "a", 0, ""},
    };

    for (const StoreCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Store store;
        // Creation order matters here, because the first ID becomes main whatever its place in the
        // sorted order.
        for (const std::string& id : c.startIds)
            store.create(TrackerID(id, "", "name " + id), true);
        // An optional keeps "select nothing" apart from selecting the empty ID, which is a usable
        // ID in this store.
        if (c.startMain)
            store.setMainById(*c.startMain);
        if (c.startIndex)
            store.setMain(*c.startIndex);

        // Created after the setup, so that the log comparison covers the operation under test and
        // not the calls that built the starting store.
        LogCapture capture;
        const InstrumentModifications flags = c.operation(store);
        EXPECT_EQ(flags.value(), c.flags);
        EXPECT_EQ(store.mainId(), c.mainId);
        EXPECT_EQ(store.mainIndex(), c.mainIndex);
        // Compares the full list, so a row with an empty error also demands that the operation
        // logs nothing, and a row with an error demands exactly one line.
        EXPECT_EQ(storeErrors(capture), c.error.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.error});
    }
}

// The second create differs from the first in model number, name and active flag, so a partial
// overwrite of any of the three would be seen. The table above checks the flags and the log line
// of the same situation.
TEST(InstrumentStore, CreateKeepsExistingInstrumentOnDuplicate)
{
    Store store;
    store.create(TrackerID("a", "m1", "first"), true);
    LogCapture capture;
    store.create(TrackerID("a", "m2", "second"), false);
    const auto a = store.find("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->id, TrackerID("a", "m1", "first"));
    EXPECT_TRUE(a->active);
    EXPECT_EQ(store.size(), 1);
}

TEST(InstrumentStore, NewInstrumentHasNeutralTrackingData)
{
    Store store;
    // The argument order is prefix, name, model number, whereas TrackerID takes ID, model number,
    // name. "Needle" and "NDI-1" therefore swap places in the expected identity below. On an empty
    // store the number appended to the prefix is 0.
    store.createWithPrefix("tool", "Needle", "NDI-1", false);
    const auto tool = store.find("tool0");
    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ(tool->id, TrackerID("tool0", "NDI-1", "Needle"));
    EXPECT_EQ(tool->matrix, Eigen::Matrix4d::Identity());
    EXPECT_EQ(tool->quality, 0.0);
    EXPECT_EQ(tool->timestamp, 0u);
    EXPECT_EQ(tool->status, 0);
    EXPECT_FALSE(tool->active);
}

TEST(InstrumentStore, OrderIsByteWiseNotNumericNorCreation)
{
    Store store;
    // The IDs are created out of order on purpose. x10 must come before x2 because '1' is smaller
    // than '2' at the second byte; a numeric comparison would swap them.
    for (const char* id : {"x2", "x10", "b", "B", "\xc3\xa9", "a"})
        store.create(TrackerID(id, "", ""), true);
    // Upper case sorts before lower case, and a byte >= 0x80 after every ASCII byte.
    EXPECT_EQ(ids(store), (std::vector<std::string>{"B", "a", "b", "x10", "x2", "\xc3\xa9"}));
    // x2 was created first and stays main, although B, a, b and x10 now sort in front of it. Its
    // index is therefore 4, not its creation position 0.
    EXPECT_EQ(store.mainId(), "x2");
    EXPECT_EQ(store.mainIndex(), 4u);

    std::vector<std::string> visited;
    // The callbacks must arrive in the same order that instruments() shows, so code that pairs the
    // two by position stays correct.
    store.modifyAll([&](const std::string& id, TrackingInstrument&) { visited.push_back(id); });
    EXPECT_EQ(visited, ids(store));
}

TEST(InstrumentStore, CreateNextIdTakesSmallestFreeNumber)
{
    Store store;
    store.createWithPrefix("p-", "", "", true);
    store.createWithPrefix("p-", "", "", true);
    store.createWithPrefix("p-", "", "", true);
    EXPECT_EQ(ids(store), (std::vector<std::string>{"p-0", "p-1", "p-2"}));
    // Leaves p-1 and p-2. A number taken from the instrument count would be 2 and collide with
    // p-2, and one past the highest would be 3; the expected result is the freed 0.
    store.remove("p-0");
    store.createWithPrefix("p-", "", "", true);
    EXPECT_EQ(ids(store), (std::vector<std::string>{"p-0", "p-1", "p-2"}));
    // Other prefixes do not count.
    store.create(TrackerID("q-3", "", ""), true);
    // q-3 is the only ID with this prefix, so 0 is free, although three p- instruments exist and
    // the highest q- number is 3.
    store.createWithPrefix("q-", "", "", true);
    EXPECT_TRUE(store.find("q-0").has_value());
}

TEST(InstrumentStore, MainInstrumentAndName)
{
    Store store;
    // With no instruments the main instrument is an empty optional and the name an empty string,
    // so callers have to test the optional before they read it.
    EXPECT_FALSE(store.mainInstrument().has_value());
    EXPECT_EQ(store.mainName(), "");
    store.create(TrackerID("a", "", "Pointer"), true);
    store.create(TrackerID("b", "", "Probe"), true);
    ASSERT_TRUE(store.mainInstrument().has_value());
    EXPECT_EQ(store.mainInstrument()->id.ID(), "a");
    EXPECT_EQ(store.mainName(), "Pointer");
    // Index 1 is a position in the sorted order, here b, whose name is "Probe".
    store.setMain(1);
    EXPECT_EQ(store.mainName(), "Probe");
}

TEST(InstrumentStore, ActiveFlag)
{
    Store store;
    store.create(TrackerID("a", "", ""), true);
    LogCapture capture;
    store.setActive("a", false);
    EXPECT_FALSE(store.isActive("a"));
    store.setActive("a", true);
    EXPECT_TRUE(store.isActive("a"));
    EXPECT_TRUE(storeErrors(capture).empty());

    // An unknown ID is reported but does not throw: setActive changes nothing and isActive answers
    // false. The two calls use different IDs so that the expected lines show which call logged
    // which.
    store.setActive("x", true);
    EXPECT_FALSE(store.isActive("y"));
    EXPECT_EQ(storeErrors(capture), (std::vector<std::string>{"setActive: Instrument with ID x not found",
                                                              "isActive: Instrument with ID y not found"}));
}

TEST(InstrumentStore, UpdateAndPrepareUpdate)
{
    Store store;
    store.create(TrackerID("a", "", ""), true);
    // Created inactive so that the check after prepareUpdate can tell an untouched active flag
    // from one that was set to true.
    store.create(TrackerID("b", "", ""), false);

    // All four tracking values differ from the neutral ones of a new instrument, so a value that
    // update failed to store would be noticed. The active flag is not among them and must stay
    // true.
    EXPECT_EQ(store.update("a", translation(3), 0.5, 100, 7).value(), poses);
    const auto a = store.find("a");
    EXPECT_EQ(a->matrix, translation(3));
    EXPECT_EQ(a->quality, 0.5);
    EXPECT_EQ(a->timestamp, 100u);
    EXPECT_EQ(a->status, 7);
    EXPECT_TRUE(a->active);
    // Equal values still mean a frame is due.
    EXPECT_EQ(store.update("a", translation(3), 0.5, 100, 7).value(), poses);

    // Resets pose, quality and status of all instruments and gives them the new timestamp. After
    // the update above, a has to lose its translation, quality 0.5 and status 7, while b changes
    // in its timestamp alone.
    EXPECT_EQ(store.prepareUpdate(200).value(), poses);
    for (const TrackingInstrument& i : store.instruments())
    {
        SCOPED_TRACE(i.id.ID());
        EXPECT_EQ(i.matrix, Eigen::Matrix4d::Identity());
        EXPECT_EQ(i.quality, 0.0);
        EXPECT_EQ(i.timestamp, 200u);
        EXPECT_EQ(i.status, 0);
    }
    EXPECT_FALSE(store.find("b")->active);
    // Unlike update, prepareUpdate reports poses only when something differs. The second call with
    // 200 finds everything neutral already and returns none; 201 differs in the timestamp alone
    // and that is enough.
    EXPECT_EQ(store.prepareUpdate(200).value(), none);
    EXPECT_EQ(store.prepareUpdate(201).value(), poses);
}

namespace
{
    struct ModifyCase
    {
        const char* name;
        std::function<void(TrackingInstrument&)> change;
        // NaN compares unequal even to itself, so a comparison by value of the states before and
        // after the call finds a pose change although the callback does nothing. The row with this
        // set expects poses for that reason.
        bool nanPose;  // the stored instrument holds a NaN pose element before the call
        uint32_t flags;
        std::string error;
        // How the stored instrument must look afterwards, given its value before.
        std::function<TrackingInstrument(TrackingInstrument)> expected;
    };
}

// Each callback effect through modify and through modifyAll (one instrument, so both report the same).
TEST(InstrumentStore, ModifyTable)
{
    // Serves both the rows whose callback has no visible effect and the row whose change is rolled
    // back.
    const auto same = [](TrackingInstrument i) { return i; };
    const std::vector<ModifyCase> cases = {
        {"change ID",
         [](TrackingInstrument& i) {
             // Changing the ID is what gets the call rejected. Quality and active are changed
             // along with it to show that the whole instrument is restored, not just its identity.
             i.id = TrackerID("other", "m", "renamed");
             i.quality = 0.9;
             i.active = false;
         },
         false, none, "ID must not be modified. TrackingInstrument is reset to state before modification", same},
        {"change name", [](TrackingInstrument& i) { i.id.setName("Renamed"); }, false, changed, "",
         [](TrackingInstrument i) {
             i.id.setName("Renamed");
             return i;
         }},
        {"change model number", [](TrackingInstrument& i) { i.id = TrackerID(i.id.ID(), "M2", i.id.name()); },
         false, changed, "",
         [](TrackingInstrument i) {
             // Replaces the complete TrackerID but passes the old ID on, so it counts as a changed
             // model number and not as a forbidden change of ID.
             i.id = TrackerID(i.id.ID(), "M2", i.id.name());
             return i;
         }},
        {"change pose and name",
         [](TrackingInstrument& i) {
             i.matrix(1, 3) = 4.0;
             i.id.setName("Renamed");
         },
         false, poses | changed, "",
         [](TrackingInstrument i) {
             i.matrix(1, 3) = 4.0;
             i.id.setName("Renamed");
             return i;
         }},
        {"change status", [](TrackingInstrument& i) { i.status = 3; }, false, poses, "",
         [](TrackingInstrument i) {
             i.status = 3;
             return i;
         }},
        {"change only active flag", [](TrackingInstrument& i) { i.active = !i.active; }, false, none, "",
         [](TrackingInstrument i) {
             // The toggled flag is kept although the call returns none. A caller that reacts to
             // the returned flags is therefore not told about a change of active made in a
             // callback.
             i.active = !i.active;
             return i;
         }},
        {"negative zero equals zero", [](TrackingInstrument& i) { i.matrix(2, 3) = -0.0; }, false, none, "", same},
        {"nothing on NaN pose", [](TrackingInstrument&) {}, true, poses, "", same},
    };

    // Both ways get the same rows and a new store per row, so neither a rollback nor a NaN pose
    // carries over to the next one.
    for (const bool all : {false, true})
    {
        for (const ModifyCase& c : cases)
        {
            SCOPED_TRACE(std::string(all ? "modifyAll: " : "modify: ") + c.name);
            Store store;
            store.create(TrackerID("tool", "M1", "Tool"), true);
            if (c.nanPose)
            {
                Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
                pose(0, 1) = std::numeric_limits<double>::quiet_NaN();
                // The NaN has to be in the store before the callback runs; written by the
                // callback, it would be an ordinary pose change.
                store.update("tool", pose, 1.0, 5, 0);
            }
            // A copy taken before the call. The expected state is derived from it, so fields that
            // a row does not mention must come out unchanged.
            const TrackingInstrument before = *store.find("tool");

            LogCapture capture;
            std::vector<std::string> seenIds;
            const auto callback = [&](const std::string& id, TrackingInstrument& i) {
                seenIds.push_back(id);
                c.change(i);
            };
            const InstrumentModifications flags = all ? store.modifyAll(callback) : store.modify("tool", callback);
            EXPECT_EQ(flags.value(), c.flags);
            // The callback has to run exactly once and be given the stored ID, also in the row
            // that changes the ID inside the instrument.
            EXPECT_EQ(seenIds, std::vector<std::string>{"tool"});
            EXPECT_EQ(storeErrors(capture), c.error.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.error});
            const TrackingInstrument after = *store.find("tool");
            const TrackingInstrument expected = c.expected(before);
            EXPECT_EQ(after.id, expected.id);
            EXPECT_EQ(after.active, expected.active);
            EXPECT_EQ(after.quality, expected.quality);
            EXPECT_EQ(after.status, expected.status);
            EXPECT_EQ(after.timestamp, expected.timestamp);
            // Walks the 16 coefficients one by one, because comparing whole matrices would fail on
            // the NaN even when the pose is preserved. The linear index covers the matrix in its
            // storage order, the same for both sides.
            for (int e = 0; e < 16; ++e)
            {
                if (std::isnan(expected.matrix(e)))
                    EXPECT_TRUE(std::isnan(after.matrix(e)));
                else
                    EXPECT_EQ(after.matrix(e), expected.matrix(e));
            }
        }
    }
}

TEST(InstrumentStore, ModifyAllCombinesFlagsAndRollsBackEachChangedId)
{
    Store store;
    for (const char* id : {"a", "b", "c"})
        store.create(TrackerID(id, "", id), true);

    LogCapture capture;
    // One call mixes three outcomes: a reports poses, b is rejected for its new ID, c reports
    // changed. The rejected b lies in the middle, so c also shows that the loop continues after a
    // rollback. The result is 1 | 4 = 5, with nothing added by b.
    const InstrumentModifications flags = store.modifyAll([](const std::string& id, TrackingInstrument& i) {
        if (id == "a")
            i.timestamp = 9;
        else if (id == "b")
            i.id = TrackerID("z", "", "z");
        else
            i.id.setName("C");
    });
    EXPECT_EQ(flags.value(), poses | changed);
    EXPECT_EQ(ids(store), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(store.find("a")->timestamp, 9u);
    EXPECT_EQ(store.find("b")->id.name(), "b");
    EXPECT_EQ(store.find("c")->id.name(), "C");
    EXPECT_EQ(storeErrors(capture).size(), 1u);
}

TEST(InstrumentStore, ModifyUnknownIdIsSilent)
{
    Store store;
    store.create(TrackerID("a", "", ""), true);
    LogCapture capture;
    bool called = false;
    // Unlike remove, setMainById or setActive, modify does not log an unknown ID; the result none
    // is the sole sign that nothing happened.
    EXPECT_EQ(store.modify("x", [&](const std::string&, TrackingInstrument&) { called = true; }).value(), none);
    EXPECT_FALSE(called);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(Store().modifyAll([&](const std::string&, TrackingInstrument&) { called = true; }).value(), none);
    EXPECT_FALSE(called);
}

TEST(InstrumentStore, EmptyCallbackThrowsAndReleasesTheLock)
{
    Store store;
    store.create(TrackerID("a", "", ""), true);
    LogCapture capture;
    // A default-constructed std::function throws std::bad_function_call when it is called. The
    // store has to contain "a", since for an unknown ID the callback is not reached and nothing
    // would be thrown.
    EXPECT_THROW(store.modify("a", Store::ModifyCallback()), std::bad_function_call);
    EXPECT_THROW(store.modifyAll(Store::ModifyCallback()), std::bad_function_call);
    // A lock left behind would refuse (or deadlock) the next call.
    EXPECT_EQ(store.size(), 1);
    EXPECT_TRUE(capture.records().empty());
}

#ifndef NDEBUG
TEST(InstrumentStore, CallbackCallingBackIntoTheStoreIsRefused)
{
    Store store;
    store.create(TrackerID("a", "", "A"), true);
    LogCapture capture;
    // A refused size() returns 0. Starting from -1 tells that answer apart from a callback that
    // did not run.
    int32_t sizeSeen = -1;
    const InstrumentModifications flags = store.modify("a", [&](const std::string&, TrackingInstrument& i) {
        sizeSeen = store.size();
        store.setMainById("a");  // would deadlock on the non-recursive mutex
        // The callback carries on after the refused calls, and its own change must still be
        // detected and kept.
        i.id.setName("B");
    });
    EXPECT_EQ(flags.value(), changed);
    EXPECT_EQ(sizeSeen, 0);
    EXPECT_EQ(storeErrors(capture),
              (std::vector<std::string>{"size: called back into the instrument store from a modify callback; refused",
                                        "setMainById: called back into the instrument store from a modify callback; "
                                        "refused"}));
    // Once the callback returned, the same thread uses the store normally.
    EXPECT_EQ(store.size(), 1);
    EXPECT_EQ(store.mainName(), "B");
}
#endif

// ---- the payload instance --------------------------------------------------------------------------------

namespace
{
    // Counts live objects and destructions so that every release of a payload is visible.
    struct Device : Clonable
    {
        // The counter belongs to the test and must outlive all devices. The tests declare it
        // before the store, so the store and its payloads are destroyed first.
        explicit Device(int value, int* destroyed) : value(value), destroyed(destroyed) {}
        ~Device() override { ++*destroyed; }
        // The copy shares the counter of its source, so destroyed counts released clones together
        // with the originals.
        std::unique_ptr<Clonable> clone() const override { return std::make_unique<Device>(value, destroyed); }

        int value;
        int* destroyed;
    };

    using DeviceStore = ThreadSafeInstruments<Device>;

    // A store type with an operation of its own that creates under a given ID, which createWithPrefix never
    // collides with.
    class DeviceStoreWithCreate : public DeviceStore
    {
    public:
        InstrumentModifications createWithDevice(const TrackerID& identity, std::unique_ptr<Device> device)
        {
            // The guard has to stay alive while createImpl works on the store. It converts to
            // false when the call is refused; then empty flags are returned and the device is
            // released with the parameter.
            Guard guard(*this, "createWithDevice");
            return guard ? createImpl(identity, std::move(device), true) : InstrumentModifications();
        }
    };

    // The answer when T has no usable getAllSpecials().
    template <typename T, typename = void>
    struct HasGetAllSpecials : std::false_type
    {
    };
    // Chosen when the call in the decltype compiles; otherwise substitution fails quietly and the
    // primary template above applies. The call is made on a const T&, so a non-const
    // getAllSpecials() would count as missing.
    template <typename T>
    struct HasGetAllSpecials<T, std::void_t<decltype(std::declval<const T&>().getAllSpecials())>> : std::true_type
    {
    };
}

static_assert(HasGetAllSpecials<DeviceStore>::value, "a store with payloads copies them out");
static_assert(!HasGetAllSpecials<Store>::value, "a store without payloads has no payload operations");

TEST(InstrumentPayload, CreateWithPrefixTakesOwnership)
{
    int destroyed = 0;
    {
        DeviceStore store;
        EXPECT_EQ(store.createWithPrefix("dev", "Device", std::make_unique<Device>(1, &destroyed), "M", true).value(),
                  mainChanged | changed);
        EXPECT_EQ(store.createWithPrefix("dev", "Device", std::make_unique<Device>(2, &destroyed), "M", false).value(),
                  changed);
        EXPECT_EQ(ids(store), (std::vector<std::string>{"dev0", "dev1"}));
        // Handing the payloads over by unique_ptr must not destroy or clone them along the way; a
        // temporary clone would already have raised the count.
        EXPECT_EQ(destroyed, 0);
        int seen = 0;
        // The third parameter selects the callback form that receives the payload. Value 2 shows
        // that dev1 got the second device and not the first.
        store.modify("dev1", [&](const std::string&, TrackingInstrument&, Device& d) { seen = d.value; });
        EXPECT_EQ(seen, 2);
        store.remove("dev0");
        EXPECT_EQ(destroyed, 1);
    }
    // remove released dev0's payload at once, which made 1; the end of the store's scope releases
    // the one of dev1.
    EXPECT_EQ(destroyed, 2);
}

TEST(InstrumentPayload, DuplicateIdReleasesTheNewPayload)
{
    int destroyed = 0;
    DeviceStoreWithCreate store;
    store.createWithDevice(TrackerID("a", "", ""), std::make_unique<Device>(1, &destroyed));
    LogCapture capture;
    // The rejected device was already moved into the call, so the store side has to destroy it.
    // The value read at the end is still 1, which shows that the one destruction hit the new
    // payload and not the stored one.
    EXPECT_EQ(store.createWithDevice(TrackerID("a", "", ""), std::make_unique<Device>(2, &destroyed)).value(), none);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(storeErrors(capture), std::vector<std::string>{"create: Instrument with ID a already exists"});
    int kept = 0;
    store.modify("a", [&](const std::string&, TrackingInstrument&, Device& d) { kept = d.value; });
    EXPECT_EQ(kept, 1);
}

TEST(InstrumentPayload, MissingPayloadLines)
{
    int destroyed = 0;
    DeviceStore store;
    store.createWithPrefix("p", "with", std::make_unique<Device>(1, &destroyed), "", true);
    store.createWithPrefix("p", "without", "", true);  // p1, no payload
    store.createWithPrefix("p", "null", nullptr, "", true);  // p2, no payload either

    LogCapture capture;
    bool called = false;
    // The payload callback is skipped when there is no payload to pass, so the instrument keeps
    // its name "without" and the call logs an error.
    EXPECT_EQ(store.modify("p1",
                           [&](const std::string&, TrackingInstrument& i, Device&) {
                               called = true;
                               i.id.setName("x");
                           })
                  .value(),
              none);
    EXPECT_FALSE(called);
    EXPECT_EQ(store.find("p1")->id.name(), "without");
    // An unknown ID stays silent in this form too; the expected log lines below contain nothing
    // about zz.
    EXPECT_EQ(store.modify("zz", [&](const std::string&, TrackingInstrument&, Device&) { called = true; }).value(),
              none);

    std::vector<std::string> visited;
    // A missing payload skips that instrument and not the rest of the loop: p0 is visited, p1 and
    // p2 get a line each. The quality of p0 goes from 0 to 1, hence poses.
    const InstrumentModifications flags = store.modifyAll([&](const std::string& id, TrackingInstrument& i, Device& d) {
        visited.push_back(id);
        i.quality = d.value;
    });
    EXPECT_EQ(flags.value(), poses);
    EXPECT_EQ(visited, std::vector<std::string>{"p0"});
    EXPECT_EQ(store.find("p0")->quality, 1.0);
    EXPECT_EQ(storeErrors(capture),
              (std::vector<std::string>{"modify: Special object for instrument with ID p1 does not exist",
                                        "modifyAll: Special object for instrument with ID p1 does not exist",
                                        "modifyAll: Special object for instrument with ID p2 does not exist"}));

    // Drops the three lines checked above, so the last check covers the call on the empty store
    // alone.
    capture.clear();
    EXPECT_EQ(DeviceStore().modifyAll([&](const std::string&, TrackingInstrument&, Device&) { called = true; }).value(),
              none);
    EXPECT_TRUE(capture.records().empty());
}

TEST(InstrumentPayload, PayloadCallbackChangingIdIsRolledBack)
{
    int destroyed = 0;
    DeviceStore store;
    store.createWithPrefix("p", "P", std::make_unique<Device>(1, &destroyed), "", true);
    LogCapture capture;
    const InstrumentModifications flags = store.modify("p0", [](const std::string&, TrackingInstrument& i, Device& d) {
        i.id = TrackerID("q", "", "Q");
        d.value = 5;  // the payload is not rolled back; only the instrument is
    });
    // The change to the payload leaves no trace in the flags either: they describe the instrument,
    // and that was restored.
    EXPECT_EQ(flags.value(), none);
    EXPECT_EQ(store.find("p0")->id.name(), "P");
    EXPECT_EQ(storeErrors(capture).size(), 1u);
}

TEST(InstrumentPayload, GetAllSpecialsReturnsIndependentCopies)
{
    int destroyed = 0;
    DeviceStore store;
    store.createWithPrefix("p", "", std::make_unique<Device>(10, &destroyed), "", true);
    store.createWithPrefix("p", "", "", true);
    store.createWithPrefix("p", "", std::make_unique<Device>(12, &destroyed), "", true);

    {
        std::map<std::string, std::unique_ptr<Device>> copies = store.getAllSpecials();
        // The map has an entry for p1 as well, with a null pointer, so callers must test the
        // pointer and not just the key. Checking the size first matters, since operator[] below
        // would insert a missing key.
        ASSERT_EQ(copies.size(), 3u);
        ASSERT_TRUE(copies["p0"]);
        EXPECT_EQ(copies["p0"]->value, 10);
        EXPECT_FALSE(copies["p1"]);
        ASSERT_TRUE(copies["p2"]);
        EXPECT_EQ(copies["p2"]->value, 12);

        // Tests the separation in both directions: this write must not reach the store, and the
        // write to p2 in the store must not reach the copy already taken.
        copies["p0"]->value = 99;
        store.modify("p2", [](const std::string&, TrackingInstrument&, Device& d) { d.value = 13; });
        EXPECT_EQ(copies["p2"]->value, 12);
    }
    EXPECT_EQ(destroyed, 2);  // the copies only
    std::map<std::string, int> stored;
    LogCapture capture;  // p1 has no payload
    store.modifyAll([&](const std::string& id, TrackingInstrument&, Device& d) { stored[id] = d.value; });
    // p0 still holds 10 despite the 99 written to its copy, and p2 holds the 13 set in the store.
    // p1 is absent because its callback is skipped.
    EXPECT_EQ(stored, (std::map<std::string, int>{{"p0", 10}, {"p2", 13}}));
    EXPECT_EQ(capture.count(4, "ThreadSafeInstruments", "modifyAll: Special object for instrument with ID p1 does not exist"), 1);
}

TEST(InstrumentPayload, ClearReleasesEveryPayload)
{
    int destroyed = 0;
    DeviceStore store;
    for (int i = 0; i < 3; ++i)
        store.createWithPrefix("p", "", std::make_unique<Device>(i, &destroyed), "", true);
    EXPECT_EQ(store.clear().value(), mainChanged | changed);
    // Checked while the store is still alive, so clear itself must have released the three
    // payloads and not the store's destructor.
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(store.size(), 0);
}
