// The controller factory: registration of data controllers against the other factories in the host's
// registry, what a registered creator does for each requested name, and create() for algorithms with and
// without a row. The data-controller classes are test-only; the plug-in's own data-controller rows come with
// their classes.
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"

#include "Stream/gui/StreamController.h"
#include "Stream/gui/StreamVitalsDataController.h"
#include "Stream/sources/FakeImageStreamController.h"
#include "Stream/sources/FakeTrackingStreamController.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/data/Data.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/DataController.h"
#include "Host/image/SharedImageSet.h"
#include "Host/registry/FactoryRegistry.h"
#include "Stream/sources/PlaybackAlgorithm.h"
#include "Stream/sources/PlaybackController.h"
#include "Stream/video/VideoCameraStreamPropertiesInspector.h"
#include "Stream/video/VideoCameraStreamPropertiesInspectorController.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // Fits a list whose first item is named "fits".
        template <int N> class TestDataController : public DataController
        {
        public:
            using DataController::DataController;
            // With a null `out` this only tests the list. Otherwise it also stores a new
            // controller there, which the caller must delete. When the list does not fit, `out` is
            // left as it was, so a caller that wants to tell the cases apart sets it to null
            // first.
            static bool createCompatible(const DataList& data, DataController** out)
            {
                // The empty check has to come first, because `data[0]` does not exist in an empty
                // list.
                if (data.empty() || data[0]->name() != "fits")
                    return false;
                if (out)
                    *out = new TestDataController(data);
                return true;
            }
        };

        // Stands for another plug-in that offers one data controller. It makes no algorithm
        // controllers, because the tests only need its name to collide.
        class OtherFactory : public AlgorithmControllerFactory
        {
        public:
            OtherFactory() : AlgorithmControllerFactory("Other")
            {
                // Differs from "Stream;Stream Controls" in its menu, its letter case and the
                // spaces around the name. The tests still expect a collision, so the match must
                // ignore all three: " stream CONTROLS " counts as "Stream Controls".
                registerDataController<TestDataController<9>>("Other Menu; stream CONTROLS ");
            }
            AlgorithmController* create(Algorithm*) const override { return nullptr; }
        };

        // An algorithm type that has no row in the controller factory, for the case where
        // `create()` finds nothing.
        class PlainAlgorithm : public Algorithm
        {
        public:
            void compute() override {}
        };

        // Puts another plug-in's factory into the registry for the test's duration.
        class StreamAlgorithmControllerFactoryTest : public ::testing::Test
        {
        protected:
            // Runs before each test body, so the other factory is already registered when the test
            // builds its own. The constructor of the tested factory adds rows itself, and those
            // are checked against the registry as well.
            void SetUp() override
            {
                auto other = std::make_unique<OtherFactory>();
                // The pointer is taken before the move, since `other` is null afterwards and
                // TearDown needs the address.
                m_other = other.get();
                FactoryRegistry::get().addAlgorithmControllerFactory(std::move(other));
            }
            // The registry outlives the test, so a factory left in it would still be there when
            // the next SetUp adds another.
            void TearDown() override { FactoryRegistry::get().removeAlgorithmControllerFactory(m_other); }

        private:
            // Not owning: the unique_ptr was handed to the registry, and this only identifies the
            // entry to remove.
            const AlgorithmControllerFactory* m_other = nullptr;
        };

        using Controls = TestDataController<1>;
        using Spacing = TestDataController<2>;
        using Vitals = TestDataController<4>;
    } // namespace

    TEST_F(StreamAlgorithmControllerFactoryTest, ANameAnotherFactoryOffersIsSkippedAndLaterRowsRegister)
    {
        StreamAlgorithmControllerFactory factory;
        EXPECT_EQ(factory.name(), "Stream");
        // The other factory offers the stream controls already: the constructor's row is skipped.
        EXPECT_EQ(factory.dataControllerNames(),
                  (std::vector<std::string>{"Stream;Attach Spacing Information", "Stream;Remote Video Stream",
                                            "Streaming;Vitals Data Component"}));
        // A skipped row leaves no trace, so its type has no name to look up either.
        EXPECT_FALSE(factory.dataControllerName(std::type_index(typeid(StreamController))).has_value());
        EXPECT_EQ(factory.dataControllerName(std::type_index(typeid(StreamVitalsDataController))),
                  std::optional<std::string>("Streaming;Vitals Data Component"));

        // Skipped like the constructor's own row. The two registrations after it repeat names that
        // this factory already holds and are still accepted: only names offered by other factories
        // block a row.
        factory.registerDataController<Controls>("Stream;Stream Controls");
        factory.registerDataController<Spacing>("Stream;Attach Spacing Information");
        factory.registerDataController<Vitals>("Streaming;Vitals Data Component");

        // Rows keep the order of registration, duplicates included: three from the constructor,
        // then Spacing and Vitals, which makes five.
        EXPECT_EQ(factory.dataControllerNames(),
                  (std::vector<std::string>{"Stream;Attach Spacing Information", "Stream;Remote Video Stream",
                                            "Streaming;Vitals Data Component", "Stream;Attach Spacing Information",
                                            "Streaming;Vitals Data Component"}));
        EXPECT_EQ(factory.dataControllerCreators().size(), 5u);
        EXPECT_FALSE(factory.dataControllerName(std::type_index(typeid(Controls))).has_value());
        EXPECT_EQ(factory.dataControllerName(std::type_index(typeid(Vitals))),
                  std::optional<std::string>("Streaming;Vitals Data Component"));
    }

    TEST_F(StreamAlgorithmControllerFactoryTest, ACreatorCreatesOnlyWhenAskedByItsFullOrShortName)
    {
        StreamAlgorithmControllerFactory factory;
        // The count taken before the registration proves that a row was added. Without that check,
        // `back()` could be one of the constructor's rows and the cases below would test the wrong
        // creator.
        const size_t rows = factory.dataControllerCreators().size();
        factory.registerDataController<Spacing>("Stream;Attach Spacing Information");
        ASSERT_EQ(factory.dataControllerCreators().size(), rows + 1);
        const auto& creator = factory.dataControllerCreators().back();

        Data fits("fits");
        Data other("other");
        struct Case
        {
            // The name passed to the creator, either full with its menu, short, or one that does
            // not match.
            const char* requested;
            bool fitting;
            // The full name of the row whenever the data fits, whatever was requested, and empty
            // when it does not.
            std::string answer;
            // True only when the data fits and the requested name matches as well.
            bool creates;
        };
        // Names compare exactly, case included: a name that differs only in case only tests.
        const Case cases[] = {
            {"Stream;Attach Spacing Information", true, "Stream;Attach Spacing Information", true},
            {"Attach Spacing Information", true, "Stream;Attach Spacing Information", true},
            {"attach spacing information", true, "Stream;Attach Spacing Information", false},
            {"Stream;Stream Controls", true, "Stream;Attach Spacing Information", false},
            {"", true, "Stream;Attach Spacing Information", false},
            {"Stream;Attach Spacing Information", false, "", false},
            {"Attach Spacing Information", false, "", false},
        };
        // For example, "attach spacing information" with fitting data answers the full name but
        // leaves the slot null, while the same name in its proper case fills the slot too.
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.requested) + (c.fitting ? " / fitting" : " / not fitting"));
            // Starts as null in each round, so that a non-null value can only come from this call.
            DataController* slot = nullptr;
            EXPECT_EQ(creator(DataList{c.fitting ? &fits : &other}, c.requested, &slot), c.answer);
            EXPECT_EQ(slot != nullptr, c.creates);
            if (slot)
            {
                EXPECT_EQ(slot->data()[0], &fits);
            }
            // The test owns what the creator made; for the cases that create nothing this deletes
            // null, which does nothing.
            delete slot;
            EXPECT_EQ(creator(DataList{c.fitting ? &fits : &other}, c.requested, nullptr), c.answer)
                << "without a slot it only tests";
        }
        // Two rows now carry this name, the constructor's and the test's, yet plain data named
        // "fits" yields it once.
        EXPECT_EQ(factory.compatibleDataControllers(DataList{&fits}),
                  (std::vector<std::string>{"Stream;Attach Spacing Information"}));
        EXPECT_TRUE(factory.compatibleDataControllers(DataList{&other}).empty());
    }

    // The inspector is given plain data instead of a camera, so the window has to be chosen by the
    // algorithm's type and not by what it inspects.
    TEST_F(StreamAlgorithmControllerFactoryTest, TheCameraSettingsInspectorGetsItsWindow)
    {
        const StreamAlgorithmControllerFactory factory;
        Data notACamera("plain");
        VideoCameraStreamPropertiesInspector inspector(&notACamera);
        std::unique_ptr<AlgorithmController> controller(factory.create(&inspector));
        auto* window = dynamic_cast<VideoCameraStreamPropertiesInspectorController*>(controller.get());
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->algorithm(), &inspector);
    }

    TEST_F(StreamAlgorithmControllerFactoryTest, APlaybackAlgorithmAndItsSubclassesGetThePlaybackController)
    {
        // A type the factory cannot know, so a lookup by exact type would miss it.
        class DerivedPlayback : public PlaybackAlgorithm
        {
        public:
            using PlaybackAlgorithm::PlaybackAlgorithm;
        };
        const StreamAlgorithmControllerFactory factory;
        SharedImageSet recording("recording");
        PlaybackAlgorithm playback(&recording);
        DerivedPlayback derived(&recording);
        // The cast gives both elements the same pointer type, without which the braced list would
        // not compile.
        for (PlaybackAlgorithm* algorithm : {&playback, static_cast<PlaybackAlgorithm*>(&derived)})
        {
            std::unique_ptr<AlgorithmController> controller(factory.create(algorithm));
            auto* panel = dynamic_cast<PlaybackController*>(controller.get());
            ASSERT_NE(panel, nullptr);
            EXPECT_EQ(panel->algorithm(), algorithm);
        }
    }

    // Both algorithms come from one template and differ only in the stream type, so that argument
    // alone must decide which panel is made.
    TEST_F(StreamAlgorithmControllerFactoryTest, TheSimulatedImageAndTrackingStreamsGetTheirPanels)
    {
        const StreamAlgorithmControllerFactory factory;
        CreateStreamIoAlgorithm<FakeTrackingStream, true, true> tracking;
        std::unique_ptr<AlgorithmController> trackingPanel(factory.create(&tracking));
        ASSERT_NE(dynamic_cast<FakeTrackingStreamController*>(trackingPanel.get()), nullptr);
        EXPECT_EQ(trackingPanel->algorithm(), &tracking);
        CreateStreamIoAlgorithm<FakeImageStream, true, true> image;
        std::unique_ptr<AlgorithmController> imagePanel(factory.create(&image));
        ASSERT_NE(dynamic_cast<FakeImageStreamController*>(imagePanel.get()), nullptr);
        EXPECT_EQ(imagePanel->algorithm(), &image);
    }

    TEST_F(StreamAlgorithmControllerFactoryTest, CreateGivesNullForNullAndForATypeWithoutRow)
    {
        const StreamAlgorithmControllerFactory factory;
        EXPECT_EQ(factory.create(nullptr), nullptr);
        PlainAlgorithm algorithm;
        EXPECT_EQ(factory.create(&algorithm), nullptr);
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    // Qt needs the application object before any widget exists, and the tests create GUI
    // controllers. It lives until the tests have finished.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
