// The tracking display options component: what a new one takes from the settings page (current values only),
// its record with the drawing options' sub-record, comparison including the embedded options, and getOrCreate.
// Each test gets a settings directory of its own.
#include "Stream/gui/TrackingStreamDisplayOptions.h"

#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"
#include "Host/data/DataComponentList.h"
#include "Stream/gui/StreamSettings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace Veltrano
{
    namespace
    {
        using Options = TrackingStreamDisplayOptions;
        using Gl = GlTrackingSequence;

        // Follows option values into and out of a display options component. Besides direct
        // setValue calls, values arrive by three routes: construction, configure() with a
        // Properties record, and assign() from another component. The tests read them back as
        // current and default values, which are separate things here. The settings location is
        // shared by the whole process, so the fixture points it at a temporary directory before a
        // test body builds a component; otherwise values stored through StreamSettings would carry
        // over into the next test.
        class TrackingStreamDisplayOptionsTest : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                // A failed assertion here makes GoogleTest skip the test body, so no test runs
                // against a directory that could not be created.
                ASSERT_TRUE(m_directory.isValid());
                GlobalSettings::setLocation(m_directory.path().toStdString());
            }
            // Runs while m_directory still exists; the directory is removed when the fixture is
            // destroyed, which comes after TearDown.
            void TearDown() override { GlobalSettings::setLocation(""); }

        private:
            QTemporaryDir m_directory;
        };
    } // namespace

    TEST_F(TrackingStreamDisplayOptionsTest, AFreshComponentHasTheBuiltInValues)
    {
        Options o;
        EXPECT_EQ(o.trackingHistory.value(), Options::Limited);
        EXPECT_EQ(o.historyLength.value(), 100);
        EXPECT_EQ(o.matrixConvention.value(), Options::CalibrationAndRegistration);
        // Current value and default part ways here: a new component shows CoordinateSystem while
        // its default remains NoIndicator.
        EXPECT_EQ(o.glOptions().indicatorType.value(), Gl::CoordinateSystem) << "from the settings page";
        EXPECT_EQ(o.glOptions().indicatorType.defaultValue(), Gl::NoIndicator);
        EXPECT_EQ(o.glOptions().showZeroQuality.value(), true);
        EXPECT_EQ(o.glOptions().indicatorColor.value(), Eigen::Vector3d(0.25, 0.41, 0.95));
        EXPECT_EQ(o.glOptions().lineWidth.value(), 1.0);
        EXPECT_EQ(o.id(), "TrackingStreamDisplayOptions");
    }

    TEST_F(TrackingStreamDisplayOptionsTest, NewComponentsTakeTheSettingsExistingOnesKeepTheirValues)
    {
        // Built before the settings change, so it serves as the control for the last three checks.
        Options existing;
        {
            // The block destroys this settings object before fresh is built, so fresh can only see
            // values that outlive the object.
            StreamSettings settings;
            settings.trackingStreamHistory.setValue(Options::NoHistory);
            settings.trackingStreamVisualizationMatrixConvetion.setValue(Options::RawMatrix);
            settings.trackingStreamIndicator.setValue(Gl::CameraCone);
        }
        Options fresh;
        EXPECT_EQ(fresh.trackingHistory.value(), Options::NoHistory);
        EXPECT_EQ(fresh.matrixConvention.value(), Options::RawMatrix);
        EXPECT_EQ(fresh.glOptions().indicatorType.value(), Gl::CameraCone);
        EXPECT_EQ(fresh.trackingHistory.defaultValue(), Options::Limited) << "defaults stay";
        EXPECT_EQ(fresh.matrixConvention.defaultValue(), Options::CalibrationAndRegistration);
        EXPECT_EQ(fresh.glOptions().indicatorType.defaultValue(), Gl::NoIndicator);

        EXPECT_EQ(existing.trackingHistory.value(), Options::Limited);
        EXPECT_EQ(existing.matrixConvention.value(), Options::CalibrationAndRegistration);
        EXPECT_EQ(existing.glOptions().indicatorType.value(), Gl::CoordinateSystem);
    }

    TEST_F(TrackingStreamDisplayOptionsTest, ARecordRoundTripReproducesAllTwelveValues)
    {
        Options source;
        // Twelve values are moved, three of the component's own and nine embedded. Where the first
        // test fixes the starting value, the new one differs (100 becomes 42, line width 1.0
        // becomes 3.0), so a value lost from the record would leave target unequal to source.
        source.trackingHistory.setValue(Options::Infinite);
        source.historyLength.setValue(42);
        source.matrixConvention.setValue(Options::RegistrationOnly);
        Gl::DisplayOptions& g = source.glOptions();
        g.showZeroQuality.setValue(false);
        g.medianSkip.setValue(true);
        g.indicatorType.setValue(Gl::CameraCone);
        g.indicatorVisibility.setValue(Gl::EverySample);
        g.indicatorScale.setValue(2.5);
        g.indicatorColor.setValue(Eigen::Vector3d(0.1, 0.2, 0.3));
        g.lineWidth.setValue(3.0);
        g.lineStyle.setValue(Gl::DashedLine);
        g.colorOption.setValue(Gl::ColorByQuality);

        Properties record;
        source.configuration(&record);
        // The vector comparison fixes the order as well as the names. The nine embedded values
        // must not appear at this level; they belong to the sub-record.
        EXPECT_EQ(record.params(), (std::vector<std::string>{"trackingHistory", "historyLength", "matrixConvention"}));
        ASSERT_NE(record.subProperties("GlTrackingSequenceDisplayOptions"), nullptr);
        // Going through text also checks the written form: the colour comparison below is exact,
        // so 0.1, 0.2 and 0.3 must come back bit for bit.
        auto text = Properties::fromText(record.toText());
        ASSERT_TRUE(text.has_value());

        Options target;
        // Shows that the two differ beforehand, so the equality after configure() is the record's
        // doing.
        EXPECT_FALSE(target == source);
        target.configure(&*text);
        EXPECT_TRUE(target == source);
        EXPECT_TRUE(target.equals(source));
        EXPECT_EQ(target.glOptions().indicatorColor.value(), Eigen::Vector3d(0.1, 0.2, 0.3));
        EXPECT_EQ(target.historyLength.value(), 42);
        // A null record must be accepted by both calls. No check follows, so the test covers just
        // their returning normally.
        target.configure(nullptr);
        target.configuration(nullptr);
    }

    TEST_F(TrackingStreamDisplayOptionsTest, ARecordWithoutTheSubRecordKeepsTheDrawingOptions)
    {
        Options o;
        o.glOptions().lineWidth.setValue(4.0);
        // A new component starts with CoordinateSystem and width 1.0, so a configure() that
        // rebuilt the embedded options would change both of these values.
        o.glOptions().indicatorType.setValue(Gl::NoIndicator);
        Properties record;
        record.setParam("historyLength", 7);
        o.configure(&record);
        EXPECT_EQ(o.historyLength.value(), 7);
        EXPECT_EQ(o.glOptions().lineWidth.value(), 4.0);
        EXPECT_EQ(o.glOptions().indicatorType.value(), Gl::NoIndicator);
        EXPECT_EQ(o.trackingHistory.value(), Options::Limited) << "missing keys leave their values";
    }

    TEST_F(TrackingStreamDisplayOptionsTest, CopiesCompareAndAnEmbeddedDifferenceIsNotEqual)
    {
        Options a;
        std::unique_ptr<DataComponentBase> clone = a.clone();
        // The cast relies on clone() producing the same concrete type behind the base pointer.
        auto& b = static_cast<Options&>(*clone);
        EXPECT_TRUE(a.equals(b));
        // The clone has drawing options of its own, so the edit to b below leaves a at width 1.0.
        EXPECT_NE(&a.glOptions(), &b.glOptions());
        b.glOptions().lineWidth.setValue(2.0);
        EXPECT_FALSE(a.equals(b));
        EXPECT_FALSE(a == b);

        int changes = 0;
        a.glOptions().lineWidth.signalValueChanged.connect([&] { ++changes; });
        // Code that keeps a reference from glOptions() depends on assign() copying values into the
        // existing object instead of replacing it. The slot connected above is attached to that
        // object's parameter too.
        Gl::DisplayOptions* embedded = &a.glOptions();
        ASSERT_TRUE(a.assign(b));
        EXPECT_EQ(&a.glOptions(), embedded) << "the drawing options stay at their address";
        EXPECT_EQ(a.glOptions().lineWidth.value(), 2.0);
        EXPECT_EQ(changes, 1) << "assignment announces as a parameter assignment does";
        EXPECT_TRUE(a == b);
    }

    TEST_F(TrackingStreamDisplayOptionsTest, ASecondGetOrCreateAddsNothing)
    {
        DataComponentList list;
        int changes = 0;
        list.signalChanged.connect([&] { ++changes; });
        Options& first = list.getOrCreate<Options>();
        first.historyLength.setValue(5);
        Options& second = list.getOrCreate<Options>();
        EXPECT_EQ(&first, &second);
        EXPECT_EQ(second.historyLength.value(), 5);
        EXPECT_EQ(list.size(), 1u);
        // The single signal comes from adding the component. Neither editing historyLength nor
        // finding the component again makes the list announce a change.
        EXPECT_EQ(changes, 1);
    }
} // namespace Veltrano
