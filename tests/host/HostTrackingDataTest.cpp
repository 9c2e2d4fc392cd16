// Tracking data of the host stand-in: sequences that grow at the back and shrink at the front, their setters
// and change announcements, the selection signal and focus of Selectable, the tracking part of
// TrackedSharedImageSet, and the component list's parent step and its id rule for Python components.
#include "Host/tracking/TrackingSequence.h"

#include "Host/config/Parameter.h"
#include "Host/data/DataComponent.h"
#include "Host/data/DataComponentList.h"
#include "Host/data/DataComponentWithParentInterface.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/signal/SignalBlocker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Veltrano;

namespace
{
    // Puts x into the last column, so whole-number shifts stay exact and matrices can be compared
    // with EXPECT_EQ.
    Eigen::Matrix4d translation(double x)
    {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 3) = x;
        return m;
    }

    // Samples 0..n-1, sample i at x = i and time i.
    void fill(TrackingSequence& sequence, int n)
    {
        // Time and x both equal the index at which a sample was added, so after a removal the time
        // still tells which samples are left.
        for (int i = 0; i < n; ++i)
            sequence.add(translation(i), i, 1.0);
    }

    // Reduces a sequence to its timestamps, which is enough to name the surviving samples of a
    // sequence made by fill().
    std::vector<double> times(const TrackingSequence& sequence)
    {
        std::vector<double> out;
        for (int i = 0; i < sequence.size(); ++i)
            out.push_back(sequence.timestamp(i));
        return out;
    }

    // Records what the list tells a component about its parent: the last pointer and the number of
    // calls, so a needless second call with the same pointer shows too.
    class ParentComponent : public DataComponent<ParentComponent>, public DataComponentWithParentInterface
    {
    public:
        ParentComponent() = default;
        // Leaves out parent and parentCalls, so a copy starts with no parent and a count of 0.
        ParentComponent(const ParentComponent& o) : DataComponent<ParentComponent>(o) {}
        // Assigns nothing: a component that is assigned into keeps its own parent and call count.
        ParentComponent& operator=(const ParentComponent&) { return *this; }
        std::string id() const override { return "ParentComponent"; }
        void setParent(Data* parent) override
        {
            this->parent = parent;
            ++parentCalls;
        }
        Data* parent = nullptr;
        int parentCalls = 0;
    };

    // Stands for the one C++ type that wraps every component written in Python: its id() tells them apart.
    class PyDataComponent : public DataComponent<PyDataComponent>
    {
    public:
        explicit PyDataComponent(std::string id = "") : m_id(std::move(id)) {}
        // Unlike assignment, a copy takes the id along and so stays a component of the same Python
        // class.
        PyDataComponent(const PyDataComponent& o) : DataComponent<PyDataComponent>(o), m_id(o.m_id), value(o.value) {}
        PyDataComponent& operator=(const PyDataComponent& o)
        {
            value = o.value;  // the id stays: it names the Python class
            return *this;
        }
        std::string id() const override { return m_id; }

        std::string m_id;
        int value = 0;
    };
}

TEST(TrackingSequence, RemoveIsClippedToTheSamplesPresent)
{
    // Requests inside, across and outside the range; none may remove more than exists or touch other samples.
    struct Row
    {
        const char* name;
        int first;
        int count;
        // The timestamps expected to remain, in order.
        std::vector<double> left;
    };
    // The range is cut to the samples present: first -2 with count 3 covers -2, -1 and 0, so only
    // sample 0 goes; first 3 with count 10 takes samples 3 and 4.
    const Row rows[] = {
        {"front", 0, 2, {2, 3, 4}},
        {"middle", 1, 3, {0, 4}},
        {"past the end", 3, 10, {0, 1, 2}},
        {"negative first", -2, 3, {1, 2, 3, 4}},
        {"negative count", 1, -3, {0, 1, 2, 3, 4}},
        {"beyond", 5, 1, {0, 1, 2, 3, 4}},
        {"everything and more", 0, std::numeric_limits<int>::max(), {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TrackingSequence sequence;
        fill(sequence, 5);
        // Counting starts after fill(), so the five additions are not among the changes.
        int changes = 0;
        sequence.signalChanged.connect([&] { ++changes; });
        sequence.remove(row.first, row.count);
        EXPECT_EQ(times(sequence), row.left);
        // All five samples left means nothing was removed, as for the negative count and the start
        // beyond the end; those rows must stay silent.
        EXPECT_EQ(changes, row.left.size() == 5 ? 0 : 1) << "one announcement per real removal";
    }
}

TEST(TrackingSequence, SettersAnnounceRealChangesOnly)
{
    TrackingSequence sequence("s");
    fill(sequence, 2);
    // Connected after the two samples are in, so the five setters below account for the whole
    // count.
    int changes = 0;
    sequence.signalChanged.connect([&] { ++changes; });

    // Sample 1 came from fill() with x = 1, time 1 and quality 1.0, so each of these values
    // differs from the one it replaces.
    sequence.setRawMatrix(1, translation(7));
    sequence.setTimestamp(1, 9.5);
    sequence.setRawQuality(1, 0.0);
    sequence.setTemporalOffset(0.25);
    sequence.setCalibration(translation(3));
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(sequence.rawMatrix(1), translation(7));
    EXPECT_EQ(sequence.timestamp(1), 9.5);
    EXPECT_EQ(sequence.quality(1), 0.0);
    EXPECT_EQ(sequence.temporalOffset(), 0.25);
    // The calibration is multiplied in from the right and leaves the raw matrix as it was; the
    // product here is a shift by 7 + 3 = 10.
    EXPECT_EQ(sequence.matrix(1), translation(7) * translation(3));

    // The same values again, NaN quality twice: nothing more.
    sequence.setRawMatrix(1, translation(7));
    sequence.setTimestamp(1, 9.5);
    sequence.setRawQuality(1, 0.0);
    sequence.setTemporalOffset(0.25);
    sequence.setCalibration(translation(3));
    // The first NaN replaces 1.0 and is the sixth change. NaN does not compare equal to itself, so
    // the setter has to treat the second one as the same value on purpose.
    sequence.setRawQuality(0, std::nan(""));
    sequence.setRawQuality(0, std::nan(""));
    EXPECT_EQ(changes, 6);

    // With two samples, index 2 is the first invalid one.
    EXPECT_THROW(sequence.setTimestamp(2, 1.0), std::out_of_range);

    const TrackingSequence copy(sequence);
    EXPECT_EQ(copy.temporalOffset(), 0.25);
    EXPECT_EQ(copy.size(), 2);

    {
        // A writer that changes many samples blocks the signal and announces once.
        SignalBlocker blocker(sequence.signalChanged);
        // Ten more samples make twelve and the removal leaves eight, all unannounced while the
        // blocker lives.
        fill(sequence, 10);
        sequence.remove(0, 4);
    }
    // What was blocked is dropped, not saved up: this one emission takes the count from 6 to 7.
    sequence.signalChanged.emitSignal();
    EXPECT_EQ(changes, 7);
    // The first call removes the eight samples left and announces once; the second finds nothing
    // to remove.
    sequence.clear();
    sequence.clear();
    EXPECT_EQ(sequence.size(), 0);
    EXPECT_EQ(changes, 8) << "clearing an empty sequence changes nothing";
}

TEST(TrackingSequence, AFrontTrimmedHistoryKeepsTheNewestSamples)
{
    // The bounded-history pattern of the displays: append at the back, cut the front to the bound.
    TrackingSequence sequence;
    const int bound = 100;
    for (int i = 0; i < 10000; ++i)
    {
        // From the 101st sample on, each addition brings the size to 101 and the cut takes one
        // sample off the front.
        sequence.add(translation(i), i, 1.0);
        if (sequence.size() > bound)
            sequence.remove(0, sequence.size() - bound);
    }
    ASSERT_EQ(sequence.size(), bound);
    // The newest 100 of the samples 0 to 9999 are 9900 to 9999.
    EXPECT_EQ(sequence.timestamp(0), 9900.0);
    EXPECT_EQ(sequence.rawMatrix(bound - 1), translation(9999));
}

TEST(Selectable, SelectionSignalAndTheFocusASelectionCarries)
{
    TrackingSequence sequence;
    fill(sequence, 5);
    int changes = 0;
    sequence.signalSelectionChanged.connect([&] { ++changes; });

    sequence.setFocus(3);
    EXPECT_EQ(changes, 1);
    sequence.setFocus(3);
    EXPECT_EQ(changes, 1) << "the same focus is no change";

    Selection all;
    all.setAll(5);
    // setAll() selects samples but gives the selection no focus, which reads as -1.
    EXPECT_EQ(all.focus(), -1);
    sequence.setSelection(all);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(sequence.focus(), 3) << "a selection without a focus keeps the container's";

    // The selected samples stay the same; the new focus alone makes this selection differ from the
    // present one.
    all.setFocus(4);
    sequence.setSelection(all);
    EXPECT_EQ(changes, 3) << "selection and focus together are announced once";
    EXPECT_EQ(sequence.focus(), 4);
    EXPECT_EQ(sequence.selection().count(), 5);

    sequence.setSelection(all);
    EXPECT_EQ(changes, 3);
    {
        // The focus moves without an announcement. The blocker ends with this scope, so the signal
        // must be open again afterwards.
        SignalBlocker blocker(sequence.signalSelectionChanged);
        sequence.setFocus(0);
    }
    EXPECT_EQ(changes, 3);
    EXPECT_FALSE(sequence.signalSelectionChanged.isBlocked()) << "setSelection restores the signal's state";
}

TEST(TrackedSharedImageSet, OwnsItsSequences)
{
    auto set = std::make_unique<TrackedSharedImageSet>("live");
    EXPECT_FALSE(set->useTimestamps());
    set->setUseTimestamps(true);
    EXPECT_TRUE(set->useTimestamps());

    EXPECT_EQ(set->numTracking(), 0);
    // An index outside the range gives null instead of an exception, on an empty set too.
    EXPECT_EQ(set->tracking(0), nullptr);
    EXPECT_EQ(set->addTracking(nullptr), nullptr);
    // The set takes ownership and hands back a plain pointer, kept here to compare identities
    // later.
    TrackingSequence* a = set->addTracking(std::make_unique<TrackingSequence>("a"));
    TrackingSequence* b = set->addTracking(std::make_unique<TrackingSequence>("b"));
    set->addTracking(std::make_unique<TrackingSequence>("c"));
    EXPECT_EQ(set->numTracking(), 3);
    EXPECT_EQ(set->tracking(1), b);
    EXPECT_EQ(set->tracking(-1), nullptr);
    EXPECT_EQ(set->tracking(3), nullptr);

    // Ownership passes to the caller, so the sequence lives on in taken; the later ones move down
    // by one, b from index 1 to 0.
    std::unique_ptr<TrackingSequence> taken = set->removeTracking(0);
    EXPECT_EQ(taken.get(), a);
    EXPECT_EQ(set->removeTracking(5), nullptr);
    EXPECT_EQ(set->tracking(0), b);

    std::vector<std::string> deleted;
    // Only b is watched, so the deletion of c leaves no entry. The vector is declared after the
    // set and would die before it, so b has to be deleted by clearTrackings().
    set->tracking(0)->signalDeleted.connect([&](const Data* d) { deleted.push_back("b"); (void)d; });
    set->clearTrackings();
    EXPECT_EQ(set->numTracking(), 0);
    EXPECT_EQ(deleted, std::vector<std::string>{"b"});
}

TEST(DataComponentList, AnAppendedComponentWithParentLearnsTheListsOwner)
{
    TrackingSequence owner("owner");
    auto* added = owner.components().add(std::make_unique<ParentComponent>());
    ASSERT_NE(added, nullptr);
    // The list passes its owner on as the parent, once, when the component is appended.
    EXPECT_EQ(added->parent, &owner);
    EXPECT_EQ(added->parentCalls, 1);

    // Assigned into the present one: the present one keeps its parent, the discarded one is not told.
    EXPECT_EQ(owner.components().add(std::make_unique<ParentComponent>()), added);
    EXPECT_EQ(added->parentCalls, 1);

    TrackingSequence other("other");
    EXPECT_EQ(other.components().getOrCreate<ParentComponent>().parent, &other) << "getOrCreate appends the same way";

    // A list without an owner has no parent to pass on, and the component's pointer stays null.
    DataComponentList ownerless;
    EXPECT_EQ(ownerless.add(std::make_unique<ParentComponent>())->parent, nullptr);
}

TEST(DataComponentList, PythonComponentsAreMatchedByTheirId)
{
    DataComponentList list;
    int changes = 0;
    list.signalChanged.connect([&] { ++changes; });

    auto first = std::make_unique<PyDataComponent>("Py.Landmarks");
    first->value = 1;
    // The pointer returned by add() stays good after the move, as the list now owns the object.
    PyDataComponent* landmarks = list.add(std::move(first));
    PyDataComponent* labels = list.add(std::make_unique<PyDataComponent>("Py.Labels"));
    EXPECT_NE(landmarks, labels) << "one C++ type, two ids: two components";
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(changes, 2);

    auto again = std::make_unique<PyDataComponent>("Py.Landmarks");
    again->value = 9;
    // The id is already present, so value 9 is assigned into the existing component and its
    // address is returned; pointers held by others stay valid.
    EXPECT_EQ(list.add(std::move(again)), landmarks);
    EXPECT_EQ(landmarks->value, 9);
    EXPECT_EQ(labels->value, 0);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(changes, 2) << "assigning into the present one is not announced";
}
