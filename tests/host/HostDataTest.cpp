// The host data model: list lookups (null items included), owning lists, the deletion signal, component
// lists with their type-matching add, elementwise lists travelling with their set, and the selection mixin.
#include "Host/data/DataList.h"
#include "Host/config/Parameter.h"
#include "Host/config/Properties.h"
#include "Host/core/Framework.h"
#include "Host/data/DataComponent.h"
#include "Host/data/DataComponentList.h"
#include "Host/data/OwningDataList.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Host/tracking/TrackingInstrument.h"
#include "Host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    // A data item of a chosen kind, told apart from other Data by its type.
    class KindItem : public Data
    {
    public:
        // The kind is fixed at construction, so one class can stand for items of several kinds in
        // the lookups below.
        explicit KindItem(Kind k) : Data("item"), m_kind(k) {}
        Kind kind() const override { return m_kind; }

    private:
        Kind m_kind;
    };

    // Another Data type, reporting kind 5 as well, that getAll<KindItem> must not return.
    class OtherItem : public Data
    {
    public:
        Kind kind() const override { return KIND_IMAGE; }
    };

    class CountComponent : public DataComponent<CountComponent>
    {
    public:
        CountComponent() = default;
        // The count member is built by its own initialiser, with the new object as owner, and then
        // takes over only the other's value. The parameter object itself is not copied.
        CountComponent(const CountComponent& o) : DataComponent<CountComponent>(o) { count = o.count.value(); }
        CountComponent& operator=(const CountComponent& o)
        {
            // The base assignment carries the parameter values across by way of the registered
            // parameters, so no member needs to be listed here.
            Configurable::operator=(o);
            return *this;
        }
        std::string id() const override { return "CountComponent"; }
        // Passing this ties the parameter to its component, which is how assigning and comparing
        // components reach the value.
        Parameter<int> count{"count", 0, this};
    };

    class NameComponent : public DataComponent<NameComponent>
    {
    public:
        NameComponent() = default;
        NameComponent(const NameComponent& o) : DataComponent<NameComponent>(o) { text = o.text.value(); }
        NameComponent& operator=(const NameComponent& o)
        {
            Configurable::operator=(o);
            return *this;
        }
        // The text by which getById finds the component; it has to differ between component types
        // that share a list.
        std::string id() const override { return "NameComponent"; }
        Parameter<std::string> text{"text", "", this};
    };
}

TEST(DataList, GetAllSkipsNullItemsForEveryKind)
{
    // Before the fix, a kind other than 0 called kind() on null entries and crashed. The list mixes null
    // entries, two kinds of the wanted type and an item of another type with a matching kind.
    KindItem image(Data::KIND_IMAGE);
    KindItem tracking(Data::KIND_TRACKING_STREAM);
    OtherItem other;
    // The list holds plain pointers to items on the stack and does not own them. Its order is also
    // the order of the expected results.
    const DataList list{nullptr, &image, &tracking, &other, nullptr};

    struct Row
    {
        const char* name;
        Data::Kind kind;
        std::vector<KindItem*> expected;
    };
    const Row rows[] = {
        {"any kind", Data::KIND_ANY, {&image, &tracking}},
        {"image kind", Data::KIND_IMAGE, {&image}},
        {"tracking kind", Data::KIND_TRACKING_STREAM, {&tracking}},
        {"poly-data kind, none present", Data::KIND_POLY_DATA_STREAM, {}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Two filters apply together: the template argument selects by C++ type and the parameter
        // by reported kind. OtherItem passes the kind test for images but fails the type test, so
        // it is in no row. KIND_ANY switches the kind test off.
        EXPECT_EQ(list.getAll<KindItem>(row.kind), row.expected);
    }
    // The base type sees the other item too, in list order.
    EXPECT_EQ(list.getAll<Data>(Data::KIND_IMAGE), (std::vector<Data*>{&image, &other}));
}

TEST(DataList, TypedLookups)
{
    SharedImageSet ultrasound;
    ultrasound.setModality(Data::MODALITY_ULTRASOUND);
    SharedImageSet ct;
    ct.setModality(Data::MODALITY_CT);
    TrackingSequence sequence("seq");
    KindItem item(Data::KIND_IMAGE);
    // The order matters: the leading null must be skipped, and the ultrasound set stands before
    // the CT set, so it wins where both match.
    const DataList list{nullptr, &item, &ultrasound, &sequence, &ct};

    EXPECT_EQ(list.getFirst(), &item);
    EXPECT_EQ(list.getFirst(Data::KIND_IMAGE_SET), &ultrasound);
    // The first item reports an image kind but is not an image set, so the lookup passes over it.
    EXPECT_EQ(list.getImage(), &ultrasound);
    // The modality is a further filter, which takes the search past the ultrasound set to the CT
    // set.
    EXPECT_EQ(list.getImage(Data::KIND_ANY, Data::MODALITY_CT), &ct);
    // Neither set reports the volume kind, and a lookup without a match gives null.
    EXPECT_EQ(list.getImage(Data::KIND_VOLUME_SET), nullptr);
    EXPECT_EQ(list.getTrackingSequences(), std::vector<TrackingSequence*>{&sequence});
}

TEST(OwningDataList, ExtractFirstTakesOwnershipAndTheRestDiesWithTheList)
{
    // Collects the addresses in the order of deletion. They are only compared, never dereferenced,
    // since the items are gone by then.
    std::vector<const Data*> deleted;
    auto record = [&deleted](const Data* d) { deleted.push_back(d); };
    auto a = std::make_unique<KindItem>(Data::KIND_IMAGE);
    auto b = std::make_unique<KindItem>(Data::KIND_TRACKING_STREAM);
    auto c = std::make_unique<KindItem>(Data::KIND_TRACKING_STREAM);
    // The addresses are taken now because the moves below leave the unique_ptrs empty.
    const Data* pa = a.get();
    const Data* pb = b.get();
    const Data* pc = c.get();
    for (Data* d : {static_cast<Data*>(a.get()), static_cast<Data*>(b.get()), static_cast<Data*>(c.get())})
        d->signalDeleted.connect(record);

    // Declared outside the block so that the extracted item outlives the list it came from.
    std::unique_ptr<Data> taken;
    {
        OwningDataList list;
        list.add(std::move(a));
        // A null item is dropped rather than stored, which is why the size below is 3 and not 4.
        list.add(nullptr);
        OwningDataList more;
        more.add(std::move(b));
        more.add(std::move(c));
        // Adding a whole list moves its items to the end in their order and leaves the source
        // empty.
        list.add(std::move(more));
        EXPECT_EQ(more.size(), 0u);
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list.dataListView().getAll<Data>().size(), 3u);

        // Both b and c have this kind, and the earlier one, b, is handed out. The list keeps a and
        // c.
        taken = list.extractFirst(Data::KIND_TRACKING_STREAM);
        EXPECT_EQ(taken.get(), pb);
        EXPECT_EQ(list.extractFirst(Data::KIND_POLY_DATA_STREAM), nullptr);
        EXPECT_EQ(list.size(), 2u);
    }
    // The list deleted what it still owned, in list order. The extracted b is missing here because
    // taken owns it now.
    EXPECT_EQ(deleted, (std::vector<const Data*>{pa, pc}));
    // Ending the new owner's hold deletes b, which adds the third record.
    taken.reset();
    EXPECT_EQ(deleted.back(), pb);
}

TEST(OwningDataList, IndexOfAndExtractItemTakeOneItemFromTheMiddle)
{
    OwningDataList list;
    auto a = std::make_unique<KindItem>(Data::KIND_IMAGE);
    auto b = std::make_unique<KindItem>(Data::KIND_IMAGE);
    auto c = std::make_unique<KindItem>(Data::KIND_IMAGE);
    Data* pa = a.get();
    Data* pb = b.get();
    Data* pc = c.get();
    list.add(std::move(a));
    list.add(std::move(b));
    list.add(std::move(c));
    EXPECT_EQ(list.indexOf(pb), 1);
    // Null is never an element, so it gets the same -1 as an item that is not in the list.
    EXPECT_EQ(list.indexOf(nullptr), -1);
    // Valid indices are 0 to 2, so 3 is just past the end. An index out of range gives null and
    // leaves the list as it was.
    EXPECT_EQ(list.extractItem(3), nullptr);
    // Accepting -1 lets the result of indexOf go straight into extractItem: for an absent item the
    // pair simply yields null.
    EXPECT_EQ(list.extractItem(-1), nullptr);
    std::unique_ptr<Data> taken = list.extractItem(list.indexOf(pb));
    EXPECT_EQ(taken.get(), pb);
    EXPECT_EQ(list.indexOf(pb), -1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], pa);
    // The gap closes without reordering, so c moves from index 2 to 1. Indices taken before an
    // extraction may be stale after it.
    EXPECT_EQ(list[1], pc);
}

TEST(Data, DeletionSignalCarriesTheItemAndMatrixPairsAreInverse)
{
    const Data* seen = nullptr;
    int calls = 0;
    // Created with plain new so that the test decides when the item dies and can look at the
    // counters afterwards.
    auto* item = new KindItem(Data::KIND_IMAGE);
    item->signalDeleted.connect([&](const Data* d) {
        seen = d;
        ++calls;
    });
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
    // matrix() gives back the to-world matrix, and the from-world one is its inverse. For a shift
    // by (1, 2, 3) that is a shift by (-1, -2, -3).
    item->setMatrixToWorld(m);
    EXPECT_EQ(item->matrix(), m);
    // Approximate, since inverting may round; the stored matrix above is compared exactly.
    EXPECT_TRUE(item->matrixFromWorld().isApprox(m.inverse()));
    // Setting the opposite direction stores the inverse, so m now reads back from
    // matrixFromWorld's side of the pair.
    item->setMatrixFromWorld(m);
    EXPECT_TRUE(item->matrixToWorld().isApprox(m.inverse()));
    // An item without content of its own has empty bounds, not a box around the origin.
    EXPECT_TRUE(item->bounds().isEmpty());
    const Data* address = item;
    delete item;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, address);
}

TEST(Data, ModalityString)
{
    // The names a stream description starts with; nothing for no modality or an unknown value.
    struct Row
    {
        int modality;
        const char* text;
    };
    // The names end with a blank so that more text can follow directly. No modality gives an empty
    // string, which leaves no stray blank at the start.
    const Row rows[] = {{0, ""}, {1, "X-Ray "}, {2, "Computed Tomography "}, {3, "MRI "}, {4, "Ultrasound "},
                        {5, "Video "}, {6, "Nuclear Medicine "}, {7, "Optical Coherence Tomography "},
                        {8, "Label Map "}, {9, "Distance Map "}, {10, ""}, {-1, ""}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.modality);
        // The cast lets values outside the enumeration through, here 10 and -1, and these must
        // give an empty text too.
        EXPECT_EQ(Data::modalityString(static_cast<Data::Modality>(row.modality)), row.text);
    }
}

TEST(Data, MatrixIsReadWhileAnotherThreadWritesIt)
{
    // A producing thread reads the matrix while the GUI thread changes it: every read is one whole matrix.
    KindItem item(Data::KIND_IMAGE);
    // The reader takes any matrix with unequal entries as torn, so the starting value must be
    // uniform as well; an identity matrix would be counted.
    item.setMatrix(Eigen::Matrix4d::Zero());
    std::atomic<bool> done{false};
    // The async policy forces a real thread. Without it the reader could be deferred until its
    // result is asked for and would never overlap the writes.
    auto reader = std::async(std::launch::async, [&] {
        int torn = 0;
        while (!done.load())
        {
            const Eigen::Matrix4d m = item.matrix();
            // Every matrix written has 16 equal entries, so a read that mixed, say, write 41 with
            // write 42 would show as entries differing from the first.
            if ((m.array() != m(0, 0)).any())
                ++torn;
        }
        return torn;
    });
    for (int i = 0; i < 20000; ++i)
        item.setMatrix(Eigen::Matrix4d::Constant(i));
    // Must come before the wait, because the reader loops until it sees this flag.
    done = true;
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
}

TEST(DataComponentList, AddingTheSameTypeAssignsIntoThePresentComponent)
{
    DataComponentList list;
    int changes = 0;
    list.signalChanged.connect([&] { ++changes; });

    auto first = std::make_unique<CountComponent>();
    first->count = 1;
    // add returns the component as it sits in the list, typed, so it can be used after ownership
    // has passed on.
    CountComponent* present = list.add(std::move(first));
    ASSERT_NE(present, nullptr);
    EXPECT_EQ(changes, 1);

    auto second = std::make_unique<CountComponent>();
    second->count = 7;
    // The list keeps at most one component per type. The value 7 goes into the present object and
    // the new one is given up, so pointers handed out earlier stay valid.
    EXPECT_EQ(list.add(std::move(second)), present);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(present->count.value(), 7);
    EXPECT_EQ(changes, 1) << "assigning into a present component is not announced";

    // A null component is refused with a null result; the change count checked below shows that it
    // is not announced either.
    EXPECT_EQ(list.add(std::unique_ptr<CountComponent>()), nullptr);
    list.add(std::make_unique<NameComponent>());
    EXPECT_EQ(list.size(), 2u);
    // The new type was appended and announced once, which takes the count from 1 to 2.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(&list.getOrCreate<CountComponent>(), present);
    // Lookup by type and lookup by id text lead to the same object.
    EXPECT_EQ(list.get<NameComponent>(), list.getById("NameComponent"));
}

namespace
{
    // Counts how often content is assigned into it: getOrCreate must never do so.
    class AssignCountingComponent : public DataComponent<AssignCountingComponent>
    {
    public:
        // Shared by all instances because the test cannot know which thread's component would be
        // overwritten; atomic because assignments could come from several threads.
        static std::atomic<int> assignments;
        AssignCountingComponent() = default;
        AssignCountingComponent(const AssignCountingComponent& o) : DataComponent<AssignCountingComponent>(o) {}
        // Only counts and copies nothing, as the component has no content of its own.
        AssignCountingComponent& operator=(const AssignCountingComponent&)
        {
            ++assignments;
            return *this;
        }
        std::string id() const override { return "AssignCountingComponent"; }
    };
    std::atomic<int> AssignCountingComponent::assignments{0};
}

// Before the fix, getOrCreate looked up under the lock, released it and then appended with add(): a second
// thread that had missed the component in between found the first thread's one in add() and assigned a fresh
// default into it, wiping whatever the first thread had written meanwhile.
TEST(DataComponentList, GetOrCreateFromEightThreadsCreatesOneComponentAndNeverResetsIt)
{
    constexpr int kThreads = 8;
    // The outcome depends on thread timing, so one round proves little; 200 rounds of 8 threads
    // make 1600 calls.
    constexpr int kRounds = 200;
    // The counter is static and would keep its value if the test were repeated in the same
    // process.
    AssignCountingComponent::assignments = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        DataComponentList list;
        // Atomic because the signal is raised on whichever worker thread appends the component.
        std::atomic<int> changes{0};
        list.signalChanged.connect([&] { ++changes; });
        std::promise<void> go;
        // Every worker holds a copy of this gate and blocks on it, so that the calls start close
        // together and compete for the empty list.
        std::shared_future<void> gate = go.get_future().share();
        std::vector<std::future<AssignCountingComponent*>> results;
        for (int t = 0; t < kThreads; ++t)
            results.push_back(std::async(std::launch::async, [&list, gate] {
                gate.wait();
                return &list.getOrCreate<AssignCountingComponent>();
            }));
        // Opens the gate. Waiting for results before this would block, since all workers are still
        // held.
        go.set_value();
        std::vector<AssignCountingComponent*> seen;
        for (auto& r : results)
        {
            ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            seen.push_back(r.get());
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(list.size(), 1u);
        // No thread may have received a component of its own: each returned address must be that
        // of the one in the list.
        for (AssignCountingComponent* c : seen)
            ASSERT_EQ(c, list.get<AssignCountingComponent>());
        ASSERT_EQ(changes.load(), 1) << "one component was appended, once";
    }
    // Checked once over all rounds, since the counter is not reset between them.
    EXPECT_EQ(AssignCountingComponent::assignments.load(), 0) << "a present component was overwritten";
}

TEST(DataComponentList, AssignAndCopyAreDeep)
{
    DataComponentList source;
    source.add(std::make_unique<CountComponent>())->count = 3;
    source.add(std::make_unique<NameComponent>())->text = "probe";

    DataComponentList target;
    // The target starts with a component of a type the source also has, so 99 must give way to the
    // source's 3 instead of staying beside it.
    target.add(std::make_unique<CountComponent>())->count = 99;
    target.assign(source);
    ASSERT_EQ(target.size(), 2u);
    // Equal content is not enough: the two lists must hold separate objects, or a later change in
    // one would show in the other.
    ASSERT_NE(target.get<CountComponent>(), source.get<CountComponent>());
    EXPECT_EQ(target.get<CountComponent>()->count.value(), 3);
    EXPECT_EQ(target.get<NameComponent>()->text.value(), "probe");

    source.get<CountComponent>()->count = 4;
    EXPECT_EQ(target.get<CountComponent>()->count.value(), 3) << "assign must copy, not share";

    const DataComponentList copy(source);
    // The copy was made after the change to 4, whereas target still holds the 3 it was assigned.
    EXPECT_EQ(copy.get<CountComponent>()->count.value(), 4);
    // equals compares the content, while the check below makes sure that the addresses differ.
    EXPECT_TRUE(copy.get<CountComponent>()->equals(*source.get<CountComponent>()));
    EXPECT_NE(copy.get<CountComponent>(), source.get<CountComponent>());
}

TEST(ElementwiseDataComponentList, CopiesAndMovesWithTheirSet)
{
    SharedImageSet set;
    for (int i = 0; i < 3; ++i)
    {
        set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 2, 2)));
        // components(i) is the list belonging to image i, and components() without an index
        // belongs to the whole set. The counts 10, 11 and 12 show later which image a list came
        // from.
        set.components(i).add(std::make_unique<CountComponent>())->count = 10 + i;
    }
    set.components().add(std::make_unique<NameComponent>())->text = "set";

    // A copy of the lists is deep.
    ElementwiseDataComponentList copy = set.elementwiseComponents();
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[2].get<CountComponent>()->count.value(), 12);
    EXPECT_NE(copy[2].get<CountComponent>(), set.elementwiseComponents()[2].get<CountComponent>());

    // A clone of the set carries both the set-wide and the elementwise components, as copies.
    auto clone = set.clone(SharedImage::CLONE_SHALLOW);
    ASSERT_EQ(clone->elementwiseComponents().size(), 3u);
    EXPECT_EQ(clone->components(1).get<CountComponent>()->count.value(), 11);
    EXPECT_EQ(clone->components().get<NameComponent>()->text.value(), "set");

    // A move hands the very lists over.
    CountComponent* original = set.elementwiseComponents()[0].get<CountComponent>();
    ElementwiseDataComponentList moved = std::move(set.elementwiseComponents());
    // The same address before and after shows that the component changed hands without being
    // copied.
    EXPECT_EQ(moved[0].get<CountComponent>(), original);
    // Handed back so that the set has its three lists again for the removal below.
    set.elementwiseComponents() = std::move(moved);
    EXPECT_EQ(set.elementwiseComponents()[0].get<CountComponent>(), original);

    // Removes the lists of images 0 and 1. The one left held 12 and now stands at index 0.
    set.elementwiseComponents().remove(0, 2);
    ASSERT_EQ(set.elementwiseComponents().size(), 1u);
    EXPECT_EQ(set.elementwiseComponents()[0].get<CountComponent>()->count.value(), 12);
}

TEST(SharedImageSet, TimestampsFocusAndKind)
{
    SharedImageSet set;
    EXPECT_EQ(set.focus(), 0);
    // An empty set has focus 0 but no image there, so the current image is null.
    EXPECT_EQ(set.get(), nullptr);
    EXPECT_FALSE(set.hasTimestamps());
    for (int i = 0; i < 3; ++i)
        set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 2, 2)));
    // A null image is not stored, so the size stays at 3.
    set.add(std::shared_ptr<SharedImage>());
    ASSERT_EQ(set.size(), 3);
    EXPECT_EQ(set.kind(), Data::KIND_IMAGE_SET);

    set.setTimestamp(1.5, 2);
    set.setTimestamp(9.0, 3);  // out of range: ignored
    EXPECT_TRUE(set.hasTimestamps());
    // Setting one timestamp gives every image one: those not set read 0.0, and the ignored 9.0
    // added no fourth entry.
    EXPECT_EQ(set.timestamps(), (std::vector<double>{0.0, 0.0, 1.5}));
    set.setFocus(2);
    EXPECT_EQ(set.get(), set.images()[2].get());
    // Without an index the timestamp of the focused image is returned, here that of image 2.
    EXPECT_EQ(set.timestamp(), 1.5);
    set.setFocus(5);  // the current image clamps the focus into the set; an explicit index does not
    EXPECT_EQ(set.get(), set.images()[2].get());
    EXPECT_EQ(set.get(5), nullptr);

    SharedImageSet volumes;
    // The fourth extent makes this a volume of depth 4, and the set derives its kind from the
    // images it holds.
    volumes.add(std::make_shared<SharedImage>(ImageDescriptor(PixelType::UByte, 2, 2, 4)));
    EXPECT_EQ(volumes.kind(), Data::KIND_VOLUME_SET);

    TrackedSharedImageSet tracked;
    const DataList list{&set, &tracked};
    // A tracked set is found as its base type too, whereas asking for the derived type leaves the
    // plain set out.
    EXPECT_EQ(list.getAll<SharedImageSet>().size(), 2u);
    EXPECT_EQ(list.getAll<TrackedSharedImageSet>(), std::vector<TrackedSharedImageSet*>{&tracked});
}

TEST(Selectable, SelectionAndFocus)
{
    TrackingSequence sequence;
    EXPECT_EQ(sequence.focus(), 0) << "the default focus is the first element";
    Selection s({3, -1, 1, 3});
    // The negative index and the repeated 3 are dropped and the rest is sorted, whatever order was
    // passed in.
    EXPECT_EQ(s.indices(), (std::vector<int>{1, 3}));
    s.setSelected(2);
    s.setSelected(1, false);
    // After adding 2 and removing 1 the selection is {2, 3}.
    EXPECT_EQ(s.first(), 2);
    EXPECT_EQ(s.last(), 3);
    sequence.setSelection(s);
    EXPECT_EQ(sequence.selection(), s);
    s.setAll(4);
    // setAll(4) selects indices 0 to 3, replacing what was selected before.
    EXPECT_EQ(s.count(), 4);
}

// Extraction ranges: every (skip + 1)-th element from first to last, and the figures read back from them.
TEST(Selection, FromFirstLastSkip)
{
    struct Row
    {
        const char* name;
        int first, last, skip;
        std::vector<int> indices;
        int range, readSkip;
    };
    // With first 1, last 8 and skip 2 the step is 3, giving 1, 4, 7. The range is one past the
    // last element selected, so 8, and the skip read back is the gap minus one. A single element
    // has no gap, so it reads 0 although 3 was passed. In the last row 2147483600 plus the step
    // exceeds int, so the walk must end before that addition.
    const Row rows[] = {
        {"every element", 0, 4, 0, {0, 1, 2, 3, 4}, 5, 0},
        {"every third, last reached", 0, 9, 2, {0, 3, 6, 9}, 10, 2},
        {"every third, last not on the step", 1, 8, 2, {1, 4, 7}, 8, 2},
        {"one element", 5, 5, 3, {5}, 6, 0},
        {"last before first", 5, 4, 0, {}, 0, 0},
        {"negative skip would not advance", 0, 9, -1, {}, 0, 0},
        {"negative first starts at 0", -3, 2, 1, {0, 2}, 3, 1},
        {"steps beyond the int range end", 2147483600, 2147483647, 2147483646, {2147483600}, 2147483601, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const Selection s = Selection::fromFirstLastSkip(row.first, row.last, row.skip);
        EXPECT_EQ(s.indices(), row.indices);
        // Both ends read -1 when nothing is selected, so callers must check before using them as
        // an index.
        EXPECT_EQ(s.firstSelected(), row.indices.empty() ? -1 : row.indices.front());
        EXPECT_EQ(s.lastSelected(), row.indices.empty() ? -1 : row.indices.back());
        EXPECT_EQ(s.range(), row.range);
        EXPECT_EQ(s.skip(), row.readSkip);
    }
}

TEST(Tracking, InstrumentsCompareAsWholeValues)
{
    const TrackingInstrument base(TrackerID("A", "M1", "Probe"), true);
    EXPECT_EQ(base.matrix, Eigen::Matrix4d::Identity());
    EXPECT_EQ(base.quality, 0.0);
    EXPECT_EQ(base.timestamp, 0u);
    EXPECT_EQ(base.status, 0);

    // Each row changes one field; every one of them must make the instruments differ.
    struct Row
    {
        const char* name;
        // Each row alters one field of a fresh copy. A field newly added to the instrument needs a
        // row here, or leaving it out of the comparison would go unnoticed.
        std::function<void(TrackingInstrument&)> change;
    };
    const Row rows[] = {
        {"id", [](TrackingInstrument& t) { t.id = TrackerID("B", "M1", "Probe"); }},
        {"name", [](TrackingInstrument& t) { t.id.setName("Needle"); }},
        {"model", [](TrackingInstrument& t) { t.id = TrackerID("A", "M2", "Probe"); }},
        {"pose", [](TrackingInstrument& t) { t.matrix(2, 3) = 1.0; }},
        {"quality", [](TrackingInstrument& t) { t.quality = 0.5; }},
        {"timestamp", [](TrackingInstrument& t) { t.timestamp = 7; }},
        {"status", [](TrackingInstrument& t) { t.status = 2; }},
        {"active", [](TrackingInstrument& t) { t.active = false; }},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        TrackingInstrument changed = base;
        // The untouched copy must compare equal first; otherwise the difference below could have
        // another cause than the changed field.
        EXPECT_FALSE(changed != base);
        row.change(changed);
        EXPECT_TRUE(changed != base);
    }
}

TEST(Tracking, SequenceSamplesAndComposedMatrix)
{
    TrackingSequence sequence("needle", TrackerID("7", "", "Needle"));
    Eigen::Matrix4d raw = Eigen::Matrix4d::Identity();
    raw(0, 3) = 5;
    sequence.add(raw, 10.0);
    // The arguments after the matrix are timestamp, quality and flags, the last two of which may
    // be left out as in the line above.
    sequence.add(raw, 20.0, 0.9, 3);
    ASSERT_EQ(sequence.size(), 2);
    EXPECT_EQ(sequence.timestamp(1), 20.0);
    EXPECT_EQ(sequence.quality(1), 0.9);
    EXPECT_EQ(sequence.flags(1), 3);
    EXPECT_EQ(sequence.trackerID().ID(), "7");

    Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
    registration(1, 3) = 2;
    Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
    calibration(2, 3) = 3;
    sequence.setMatrix(registration);
    sequence.setCalibration(calibration);
    // The pose read back is composed, not raw: registration on the left, calibration on the right.
    // The three shifts add up to (5, 2, 3).
    EXPECT_EQ(sequence.matrix(0), registration * raw * calibration);

    const TrackingSequence copy(sequence);
    EXPECT_EQ(copy.size(), 2);
    // Equal composed matrices show that the copy also took over the registration and the
    // calibration, not just the samples.
    EXPECT_EQ(copy.matrix(1), sequence.matrix(1));
    EXPECT_EQ(copy.name(), "needle");
}

TEST(Mesh, CopiesAreDeep)
{
    Mesh mesh("m");
    mesh.addVertex({0, 0, 0});
    mesh.addVertex({1, 0, 0});
    mesh.addVertex({0, 1, 0});
    EXPECT_TRUE(mesh.addFace({0, 1, 2}));
    // With three vertices the valid indices are 0 to 2. A face naming vertex 3 is refused and not
    // stored, as the single face counted in the copy confirms.
    EXPECT_FALSE(mesh.addFace({0, 1, 3}));
    mesh.setVertexColor(1, Eigen::Vector4f(1, 0, 0, 1));

    Mesh copy(mesh);
    // Changes the copy alone. Shared storage would show up as a fourth vertex in the original and
    // as bounds reaching (5, 5, 5).
    copy.addVertex({5, 5, 5});
    EXPECT_EQ(mesh.numVertices(), 3);
    EXPECT_EQ(copy.numVertices(), 4);
    EXPECT_EQ(copy.numFaces(), 1);
    EXPECT_EQ(copy.vertexColors()[1], Eigen::Vector4f(1, 0, 0, 1));
    EXPECT_EQ(copy.name(), "m");
    EXPECT_EQ(mesh.bounds().max(), Eigen::Vector3d(1, 1, 0));

    PointCloud cloud("c");
    cloud.setPoints({{1, 2, 3}, {4, 5, 6}});
    PointCloud cloudCopy(cloud);
    // Here the original is emptied instead, and the copy must keep its two points.
    cloud.setPoints({});
    EXPECT_EQ(cloudCopy.size(), 2);
    EXPECT_FALSE(cloudCopy.hasNormals());
}

TEST(Framework, Version)
{
    // The text is pinned, so a change of the framework's version has to be made here as well. The
    // same text in the host core tests comes from a Version built there and does not follow the
    // framework.
    EXPECT_EQ(Framework::version().toString(), "4.5.0");
}
