// The host's algorithm factory as the plug-in's registration relies on it: full ids, refused duplicates, the
// type map, self-contained descriptors, the creator's steps and failures, instantiateAlgorithm<T> and the
// registry's lookups.
#include "Host/algorithm/AlgorithmFactory.h"

#include "Host/core/LogCapture.h"
#include "Host/registry/FactoryRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
    // Constant-initialised, so it is ready before any dynamic initialiser in the program
    // allocates; atomic because operator new may be called from several threads.
    std::atomic<long> g_allocations{0};
}

// Counts the allocations of this test program, to show that copying a compatibility test allocates nothing.
void* operator new(std::size_t size)
{
    // Counted before the malloc, so a failed request counts too. The default array form of new
    // forwards here, so ordinary array allocations are included.
    ++g_allocations;
    // malloc(0) may return null without having failed. Asking for 1 byte instead makes a null
    // result mean that memory ran out.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    // Must stay paired with the malloc in the replaced operator new; changing one side alone would
    // release memory to the wrong allocator.
    std::free(p);
}
// The compiler may choose this sized form when it knows the object's size. It has to be replaced
// together with the unsized one so that both end in free, which needs no size.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace Veltrano
{
    namespace
    {
        // What a scripted type's createCompatible does.
        enum class Mode
        {
            AcceptEmpty,         // accepts an empty list only
            AcceptAny,           // accepts every list
            ThrowStandard,       // throws a standard exception
            ThrowOther,          // throws something that is not a standard exception
            FillThenThrow,       // stores an instance, then throws a standard exception
            TrueWithoutCreating, // answers true and leaves the slot empty
        };

        // One counter shared by all instantiations of FakeAlgorithm: constructors add, destructors
        // subtract. The reset between tests leaves it alone, so a leaked instance shows up as a
        // value other than 0.
        std::atomic<int> g_liveAlgorithms{0};
        std::atomic<int> g_whatCalls{0};
        // The calls made on the fake types, in order: "test" or "create", "globalSettings" and
        // "configure". Tests compare the whole list, so an extra call fails them just as a missing
        // one does.
        std::vector<std::string> g_events;

        // Deliberately not derived from std::exception, so a handler for const std::exception&
        // does not catch it.
        struct NotAStandardException
        {
        };

        // Counts how often its text is asked for: a log line that is not accepted must not build it.
        class CountingError : public std::exception
        {
        public:
            const char* what() const noexcept override
            {
                // The count is a global because what() is const and the exception object is gone
                // by the time a test looks at the number.
                ++g_whatCalls;
                return "camera busy";
            }
        };

        class FakeIoBase : public IoAlgorithm
        {
        public:
            FakeIoBase() : IoAlgorithm(0, 0) {}
            // Records the call only. Its place in g_events, between "create" and "configure", is
            // what the tests check.
            void configureFromGlobalSettings() override { g_events.push_back("globalSettings"); }
        };

        // N has no use inside the class; it makes each alias below a type of its own, with its own
        // typeid and its own static switches. The io flag chooses the base class, which is how Io
        // becomes an IoAlgorithm while the others derive straight from Algorithm.
        template <int N, bool io = false> class FakeAlgorithm : public std::conditional_t<io, FakeIoBase, Algorithm>
        {
        public:
            // Static because createCompatible is static and runs before an instance exists. It is
            // read at call time, so a test can change the behaviour of a type that is already
            // registered.
            static inline Mode mode = Mode::AcceptEmpty;
            static inline bool configureThrows = false;

            FakeAlgorithm() { ++g_liveAlgorithms; }
            ~FakeAlgorithm() override { --g_liveAlgorithms; }

            // Serves both as the compatibility test and as the creation step: a null out only asks
            // whether the list fits, a non-null out also receives a new instance that the caller
            // then owns.
            static bool createCompatible(const DataList& data, Algorithm** out)
            {
                // Logged before the switch, so calls that refuse the list or throw leave an entry
                // as well.
                g_events.push_back(out ? "create" : "test");
                switch (mode)
                {
                case Mode::AcceptEmpty:
                    // Refusing returns before the slot is touched, so a caller that started with
                    // an empty slot still has an empty one.
                    if (!data.empty())
                        return false;
                    if (out)
                        *out = new FakeAlgorithm();
                    return true;
                case Mode::AcceptAny:
                    if (out)
                        *out = new FakeAlgorithm();
                    return true;
                case Mode::ThrowStandard:
                    throw CountingError();
                case Mode::ThrowOther:
                    throw NotAStandardException();
                case Mode::FillThenThrow:
                    // The instance is already in the caller's slot when the throw below leaves
                    // this function, so releasing it falls to the caller.
                    if (out)
                        *out = new FakeAlgorithm();
                    throw std::runtime_error("late failure");
                case Mode::TrueWithoutCreating:
                    return true;
                }
                // Reached only if mode holds a value outside the enumerators, since each case
                // above returns or throws.
                return false;
            }

            void compute() override {}
            // Takes the one key the registrations below store for it.
            void declaration(Properties* schema) const override { schema->setParam("width", 0); }
            void configure(const Properties* record) override
            {
                // Recorded first, so a configure that goes on to throw still appears in g_events.
                g_events.push_back("configure");
                // A null record leaves received as it was constructed.
                if (record)
                    received = *record;
                if (configureThrows)
                    throw std::runtime_error("bad record");
            }

            Properties received;
        };

        using Plain = FakeAlgorithm<1>;
        using OtherPlain = FakeAlgorithm<2>;
        using ThirdPlain = FakeAlgorithm<3>;
        using Io = FakeAlgorithm<4, true>;
        using Unregistered = FakeAlgorithm<5>;

        // The using-declarations make the descriptor list and the type map public, so tests can
        // inspect what a registration stored without going through the factory's lookups.
        class TestFactory : public AlgorithmFactory
        {
        public:
            using AlgorithmFactory::AlgorithmFactory;
            using AlgorithmFactory::m_descriptors;
            using AlgorithmFactory::m_idsByType;
        };

        const Flags<AlgorithmFactory::Descriptor::AlgorithmAttributes> noAttributes;

        // Keeps the order and any duplicates of the descriptors, so a comparison with a literal
        // list also checks the registration order.
        std::vector<std::string> idsOf(const std::vector<AlgorithmFactory::Descriptor>& descriptors)
        {
            std::vector<std::string> ids;
            for (const auto& d : descriptors)
                ids.push_back(d.id);
            return ids;
        }

        class AlgorithmFactoryTest : public ::testing::Test
        {
        protected:
            void SetUp() override { reset(); }
            void TearDown() override
            {
                reset();
                // Runs after the test body has returned, when its local unique_ptrs have already
                // released their instances; whatever is still counted here was leaked.
                EXPECT_EQ(g_liveAlgorithms.load(), 0) << "an algorithm outlived its test";
            }
            // Runs before and after each test because the switches are static and outlive the
            // fixture object. A test that sets a switch not listed here, such as
            // Unregistered::mode, has to add it or the value carries over into the next test.
            static void reset()
            {
                Plain::mode = OtherPlain::mode = ThirdPlain::mode = Io::mode = Mode::AcceptEmpty;
                Plain::configureThrows = Io::configureThrows = false;
                g_events.clear();
                g_whatCalls = 0;
            }
        };
    } // namespace

    TEST_F(AlgorithmFactoryTest, FullIdIsTheFactoryNameAPointAndTheId)
    {
        struct Case
        {
            const char* factoryName;
            const char* id;
            const char* fullId;
        };
        // The point is added only after a non-empty factory name: "Stream" and "StreamRecorder"
        // give "Stream.StreamRecorder", while an empty name leaves the id as it is, including one
        // that already contains a point.
        const Case cases[] = {
            {"Stream", "StreamRecorder", "Stream.StreamRecorder"},
            {"", "StreamRecorder", "StreamRecorder"},
            {"", "Already.Dotted", "Already.Dotted"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.factoryName);
            TestFactory factory(c.factoryName);
            factory.registerAlgorithm<Plain>(c.id, "Menu;Name", noAttributes, std::nullopt);
            // Fatal on failure, because the next lines index element 0.
            ASSERT_EQ(factory.m_descriptors.size(), 1u);
            EXPECT_EQ(factory.m_descriptors[0].id, c.fullId);
            EXPECT_EQ(factory.m_descriptors[0].name, "Menu;Name");
            EXPECT_EQ(factory.m_idsByType.at(typeid(Plain)), c.fullId);
        }
    }

    TEST_F(AlgorithmFactoryTest, ADuplicateIdIsRefusedAndChangesNothing)
    {
        TestFactory factory("Stream");
        factory.registerAlgorithm<Plain>("StreamRecorder", "Record Stream", noAttributes, std::nullopt);
        // The attribute value 4 differs from the default-constructed flags of the first
        // registration, so the comparison of attributes below would notice if the two rows were
        // mixed up.
        factory.registerAlgorithm<OtherPlain>(
            "Other", "Streaming;Other", Flags<AlgorithmFactory::Descriptor::AlgorithmAttributes>(4u), std::nullopt);
        // Copies, not references, so they hold the state from before the refused registrations.
        const auto descriptorsBefore = factory.m_descriptors;
        const auto typesBefore = factory.m_idsByType;

        LogCapture log;
        // The same id is tried with the type that already owns it and then with a different type;
        // both must be refused, as the id alone decides.
        factory.registerAlgorithm<Plain>("StreamRecorder", "Again", noAttributes, std::nullopt);
        factory.registerAlgorithm<ThirdPlain>("StreamRecorder", "Another type", noAttributes, std::nullopt);
        // The comparison is exact: another case is another id.
        factory.registerAlgorithm<ThirdPlain>("streamrecorder", "Lower case", noAttributes, std::nullopt);

        EXPECT_EQ(log.count(3, "AlgorithmFactory", "Algorithm already registered: Stream.StreamRecorder"), 2);
        // Two records for three registrations: the lower-case one was accepted silently.
        EXPECT_EQ(log.records().size(), 2u);
        ASSERT_EQ(factory.m_descriptors.size(), 3u);
        // Covers the two rows that existed before; index 2 is the newly accepted lower-case id,
        // checked after the loop.
        for (size_t i = 0; i < descriptorsBefore.size(); ++i)
        {
            EXPECT_EQ(factory.m_descriptors[i].id, descriptorsBefore[i].id);
            EXPECT_EQ(factory.m_descriptors[i].name, descriptorsBefore[i].name);
            EXPECT_EQ(factory.m_descriptors[i].attributes, descriptorsBefore[i].attributes);
        }
        EXPECT_EQ(factory.m_descriptors[2].id, "Stream.streamrecorder");
        EXPECT_EQ(factory.m_idsByType.at(typeid(Plain)), typesBefore.at(typeid(Plain)));
        EXPECT_EQ(factory.m_idsByType.at(typeid(OtherPlain)), typesBefore.at(typeid(OtherPlain)));
        EXPECT_EQ(factory.m_idsByType.at(typeid(ThirdPlain)), "Stream.streamrecorder");
    }

    // Uniqueness applies to ids, not types. Both descriptors stay usable by id, while the type map
    // has one entry per type and the later registration overwrites it, so a lookup by type leads
    // to "Stream.Second".
    TEST_F(AlgorithmFactoryTest, OneTypeUnderTwoIdsMapsToTheSecond)
    {
        TestFactory factory("Stream");
        factory.registerAlgorithm<Plain>("First", "First", noAttributes, std::nullopt);
        factory.registerAlgorithm<Plain>("Second", "Second", noAttributes, std::nullopt);
        EXPECT_EQ(idsOf(factory.m_descriptors), (std::vector<std::string>{"Stream.First", "Stream.Second"}));
        EXPECT_EQ(factory.m_idsByType.at(typeid(Plain)), "Stream.Second");
        EXPECT_EQ(factory.m_idsByType.size(), 1u);
    }

    TEST_F(AlgorithmFactoryTest, IsIoAlgorithmFollowsTheType)
    {
        TestFactory factory("Stream");
        factory.registerAlgorithm<Io>("CreateStreamIoFake", "IO;Streaming;Fake", noAttributes, std::nullopt);
        factory.registerAlgorithm<Plain>("Plain", "Streaming;Plain", noAttributes, std::nullopt);
        factory.registerAlgorithm<OtherPlain>("IgtlCreateDataIo", "IGTLink Data IO", noAttributes, std::nullopt);
        ASSERT_EQ(factory.m_descriptors.size(), 3u);
        EXPECT_TRUE(factory.m_descriptors[0].isIoAlgorithm);
        EXPECT_FALSE(factory.m_descriptors[1].isIoAlgorithm);
        EXPECT_FALSE(factory.m_descriptors[2].isIoAlgorithm) << "an id that says IO does not make an IO algorithm";
        // The filtered list must agree with the flag: one of the three registrations qualifies,
        // and the one whose id merely contains "Io" is left out.
        EXPECT_EQ(idsOf(factory.ioAlgorithmDescriptors()), std::vector<std::string>{"Stream.CreateStreamIoFake"});
        EXPECT_EQ(idsOf(factory.algorithmDescriptors()).size(), 3u);
    }

    TEST_F(AlgorithmFactoryTest, ACopiedDescriptorCreatesAfterItsFactoryIsGone)
    {
        auto owned = std::make_unique<TestFactory>("RegistryTest");
        owned->registerAlgorithm<Plain>("Plain", "Streaming;Plain Algorithm", noAttributes, std::nullopt);
        // The raw address is taken before the move empties owned; the registry needs it later to
        // identify which factory to remove.
        const AlgorithmFactory* factory = owned.get();
        // The registry is shared by the whole process, so this test has to take its factory out
        // again, or later tests would find "RegistryTest.Plain" there.
        FactoryRegistry::get().addAlgorithmFactory(std::move(owned));

        // With false the text has to be the full id. With true the display name also matches, as
        // the next lookups show with "Plain Algorithm"; a miss gives a descriptor with an empty id
        // and no creator.
        AlgorithmFactory::Descriptor copy = FactoryRegistry::get().algorithmDescriptor("RegistryTest.Plain", false);
        EXPECT_EQ(copy.id, "RegistryTest.Plain");
        EXPECT_EQ(FactoryRegistry::get().algorithmDescriptor("Plain Algorithm", true).id, "RegistryTest.Plain");
        EXPECT_TRUE(FactoryRegistry::get().algorithmDescriptor("Plain Algorithm", false).id.empty());
        EXPECT_FALSE(FactoryRegistry::get().algorithmDescriptor("RegistryTest.Unknown", true).creator);
        EXPECT_EQ(FactoryRegistry::get().instantiateAlgorithm("RegistryTest.Unknown", DataList()), nullptr);
        EXPECT_NE(FactoryRegistry::get().instantiateAlgorithm("RegistryTest.Plain", DataList()), nullptr);

        // Removal hands the factory back, and the reset destroys it at once. From here on the
        // copied descriptor has to work with nothing but its own contents.
        FactoryRegistry::get().removeAlgorithmFactory(factory).reset();
        EXPECT_EQ(FactoryRegistry::get().instantiateAlgorithm("RegistryTest.Plain", DataList()), nullptr);

        ASSERT_TRUE(copy.creator);
        // The creator must carry its own copies of the id and the menu name; a reference into the
        // destroyed factory would dangle here and in the factoryInfo checks below.
        std::unique_ptr<Algorithm> algorithm = copy.creator(DataList());
        ASSERT_NE(algorithm, nullptr);
        EXPECT_EQ(algorithm->factoryInfo().id, "RegistryTest.Plain");
        EXPECT_EQ(algorithm->factoryInfo().name, "Plain Algorithm");
        EXPECT_TRUE(copy.compatibilityTest(DataList()));
    }

    TEST_F(AlgorithmFactoryTest, TheCompatibilityTestCopiesWithoutAllocatingAndCreatesNothing)
    {
        TestFactory factory("Stream");
        factory.registerAlgorithm<Plain>("Plain", "Streaming;Plain", noAttributes, std::nullopt);
        const AlgorithmFactory::Descriptor& descriptor = factory.m_descriptors[0];

        // The measurement is finished before the test is first called, because each call appends
        // to g_events and that may allocate as well.
        const long before = g_allocations.load();
        AlgorithmFactory::Descriptor::CompatibilityTest copy = descriptor.compatibilityTest;
        EXPECT_EQ(g_allocations.load() - before, 0);
        // The counter does see allocations: the creator holds its copies on the heap.
        AlgorithmFactory::Descriptor::Creator creatorCopy = descriptor.creator;
        EXPECT_GT(g_allocations.load() - before, 0);

        Data item("item");
        // Plain is in AcceptEmpty mode, so the empty list is accepted and the list with one item
        // refused. Both calls record "test", which proves that out was null.
        EXPECT_TRUE(copy(DataList()));
        EXPECT_FALSE(copy(DataList{&item}));
        EXPECT_EQ(g_liveAlgorithms.load(), 0);
        EXPECT_EQ(g_events, (std::vector<std::string>{"test", "test"})) << "the test passes no output slot";
    }

    TEST_F(AlgorithmFactoryTest, CreatorFailures)
    {
        TestFactory factory("Stream");
        factory.registerAlgorithm<Plain>("VideoCameraStreamPropertiesInspector", "Streaming;Camera Settings",
                                         noAttributes, std::nullopt);
        // One creator serves all the blocks below. It reads Plain::mode on each call, so changing
        // the mode is enough to switch the failure.
        const auto creator = factory.m_descriptors[0].creator;
        Data item("item");

        {
            SCOPED_TRACE("declined list");
            LogCapture log;
            // A refused list is an ordinary answer, not an error: the result is null and nothing
            // is logged.
            EXPECT_EQ(creator(DataList{&item}), nullptr);
            EXPECT_TRUE(log.records().empty());
        }
        {
            SCOPED_TRACE("true without an instance: the slot decides");
            Plain::mode = Mode::TrueWithoutCreating;
            LogCapture log;
            // The creator goes by what is in the slot rather than by the returned bool, so true
            // with an empty slot also yields null, without a log entry.
            EXPECT_EQ(creator(DataList()), nullptr);
            EXPECT_TRUE(log.records().empty());
        }
        {
            SCOPED_TRACE("standard exception");
            Plain::mode = Mode::ThrowStandard;
            LogCapture log;
            EXPECT_EQ(creator(DataList()), nullptr);
            // The message is logged at level 4 with an empty channel and quotes the full menu
            // name, not the shortened display name.
            EXPECT_EQ(log.count(4, "", "Cannot create algorithm Streaming;Camera Settings: camera busy"), 1);
            EXPECT_EQ(log.records().size(), 1u);
        }
        {
            SCOPED_TRACE("level 4 not accepted: the text is never built");
            Plain::mode = Mode::ThrowStandard;
            // The block before has already asked for the text to log it, so the count must start
            // again from 0 here.
            g_whatCalls = 0;
            // Raises the global threshold to 5, just above the creator's level 4, and keeps the
            // old value so that it can be put back after the call.
            const int previous = Log::g_globalLevel.exchange(5);
            EXPECT_EQ(creator(DataList()), nullptr);
            Log::g_globalLevel = previous;
            EXPECT_EQ(g_whatCalls.load(), 0);
        }
        {
            SCOPED_TRACE("an instance stored before the exception is released");
            Plain::mode = Mode::FillThenThrow;
            LogCapture log;
            EXPECT_EQ(creator(DataList()), nullptr);
            EXPECT_EQ(log.count(4, "", "Cannot create algorithm Streaming;Camera Settings: late failure"), 1);
            // The fake was constructed and stored before the throw, so 0 here means that the
            // creator released the slot's content while handling the exception.
            EXPECT_EQ(g_liveAlgorithms.load(), 0);
        }
        {
            SCOPED_TRACE("other exceptions pass through");
            Plain::mode = Mode::ThrowOther;
            LogCapture log;
            // Only standard exceptions are turned into null; callers must be prepared for anything
            // else to reach them.
            EXPECT_THROW(creator(DataList()), NotAStandardException);
            EXPECT_TRUE(log.records().empty());
        }
    }

    TEST_F(AlgorithmFactoryTest, DisplayNameIsTheLastSegmentUntrimmed)
    {
        struct Case
        {
            const char* menuName;
            const char* displayName;
        };
        // The name is what follows the last semicolon: "IO;Streaming;Fake Image Stream" gives
        // "Fake Image Stream". Without a semicolon the whole text is used, and a space after the
        // separator stays part of the name.
        const Case cases[] = {
            {"Streaming;Record Multiple Streams", "Record Multiple Streams"},
            {"Record Stream", "Record Stream"},
            {"IGTLink Data IO", "IGTLink Data IO"},
            {"Streaming; Fake PolyData Stream", " Fake PolyData Stream"},
            {"IO;Streaming;Fake Image Stream", "Fake Image Stream"},
            {"Streaming;", ""}, // the empty last segment is kept
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.menuName);
            TestFactory factory("Stream");
            factory.registerAlgorithm<Plain>("Id", c.menuName, noAttributes, std::nullopt);
            Data item("item");
            Plain::mode = Mode::AcceptEmpty;
            std::unique_ptr<Algorithm> algorithm = factory.m_descriptors[0].creator(DataList());
            ASSERT_NE(algorithm, nullptr);
            EXPECT_EQ(algorithm->factoryInfo().id, "Stream.Id");
            EXPECT_EQ(algorithm->factoryInfo().name, c.displayName);
            // The instance was created for an empty list, and that is the list it must report.
            EXPECT_TRUE(algorithm->factoryInfo().data.empty());
        }
    }

    TEST_F(AlgorithmFactoryTest, TheCreatorRecordsTheDataAppliesGlobalSettingsAndProperties)
    {
        TestFactory factory("Stream");
        Properties properties;
        properties.setParam("width", 640);
        factory.registerAlgorithm<Io>("Io", "IO;Streaming;Io", noAttributes, properties);
        factory.registerAlgorithm<Plain>("Plain", "Streaming;Plain", noAttributes, std::nullopt);
        properties.setParam("width", 1); // the registration keeps its own copy

        std::unique_ptr<Algorithm> io = factory.instantiateAlgorithm("Stream.Io", DataList());
        ASSERT_NE(io, nullptr);
        // Global settings come before the registered properties, so the properties are applied
        // last and can override them.
        EXPECT_EQ(g_events, (std::vector<std::string>{"create", "globalSettings", "configure"}));
        int width = 0;
        // The cast holds because "Stream.Io" was registered for Io. The value is 640, not the 1
        // written to the local properties after registration.
        EXPECT_TRUE(static_cast<Io&>(*io).received.param("width", width));
        EXPECT_EQ(width, 640);

        // Starts a fresh list, so the next comparison sees the calls for Plain alone.
        g_events.clear();
        // The default mode refuses a non-empty list, and this part needs an instance created for
        // two items.
        Plain::mode = Mode::AcceptAny;
        Data first("first");
        Data second("second");
        const DataList data{&first, &second};
        std::unique_ptr<Algorithm> plain = factory.instantiateAlgorithm("Stream.Plain", data);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(g_events, std::vector<std::string>{"create"}) << "no global settings, no properties";
        EXPECT_EQ(plain->factoryInfo().id, "Stream.Plain");
        EXPECT_EQ(plain->factoryInfo().name, "Plain");
        EXPECT_EQ(plain->factoryInfo().data.items(), data.items()) << "the list the instance was created for";

        // A throwing configure reaches the caller and releases the instance.
        Io::configureThrows = true;
        EXPECT_THROW(factory.instantiateAlgorithm("Stream.Io", DataList()), std::runtime_error);
        // io and plain are still alive from above. Releasing them first makes the expected count
        // 0, so an instance left over from the throwing configure would show as 1.
        io.reset();
        plain.reset();
        EXPECT_EQ(g_liveAlgorithms.load(), 0);
    }

    TEST_F(AlgorithmFactoryTest, InstantiateByType)
    {
        TestFactory factory("Stream");
        factory.registerAlgorithm<Plain>("Plain", "Streaming;Plain", noAttributes, std::nullopt);
        Data item("item");

        // The type is looked up in the type map first; without an entry there is no id to create
        // from, and the result is null.
        EXPECT_EQ(factory.instantiateAlgorithm<Unregistered>(DataList()), nullptr) << "no row for the type";
        EXPECT_EQ(factory.instantiateAlgorithm<Plain>(DataList{&item}), nullptr) << "a refused list";
        // The result is already typed as Plain, so no cast is needed. Each call makes a new
        // instance that belongs to the caller.
        std::unique_ptr<Plain> first = factory.instantiateAlgorithm<Plain>(DataList());
        std::unique_ptr<Plain> second = factory.instantiateAlgorithm<Plain>(DataList());
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(first->factoryInfo().id, "Stream.Plain");
        // Two successful calls, two live instances: neither the unregistered type nor the refused
        // list left one behind.
        EXPECT_EQ(g_liveAlgorithms.load(), 2);
    }
} // namespace Veltrano
