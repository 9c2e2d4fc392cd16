// The stream settings page: its built-in values, its record, and persistence through the host's global
// settings. Each test gets a settings directory of its own, so nothing stored leaks between tests or from the
// user's configuration.
#include "Stream/gui/StreamSettings.h"

#include "Host/config/GlobalSettings.h"
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace Veltrano
{
    namespace
    {
        // Runs StreamSettings against a settings file in a temporary directory and checks what it
        // loads, exports and writes back. Constructing a StreamSettings picks up the stored values
        // and destroying it stores the current ones, so the tests end one object's scope before
        // building the next. The settings location is static state: SetUp must set it before any
        // StreamSettings exists, and TearDown replaces it while m_directory, destroyed with the
        // fixture, is still there. Values go in through setValue, a Properties record or a
        // hand-written file, and are read back from a fresh object.
        class StreamSettingsTest : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                // A fatal failure here leaves SetUp and makes GoogleTest skip the test body, so no
                // test runs against a location that was not set.
                ASSERT_TRUE(m_directory.isValid());
                GlobalSettings::setLocation(m_directory.path().toStdString());
            }
            void TearDown() override { GlobalSettings::setLocation(""); }

        private:
            QTemporaryDir m_directory;
        };
    } // namespace

    TEST_F(StreamSettingsTest, WithNothingStoredYieldsTheBuiltInValues)
    {
        StreamSettings settings;
        EXPECT_EQ(settings.defaultStreamRecorderPath.value().string(), "/var/tmp/VeltranoRecordings");
        // The default is held apart from the starting value, and the two differ here. Comparing
        // with an optional also fails if the parameter has no default at all.
        EXPECT_EQ(settings.defaultStreamRecorderPath.defaultValue(), std::optional<Filesystem::Path>(""));
        EXPECT_EQ(settings.streamInactivityTimeout.value(), 2000);
        EXPECT_EQ(settings.trackingStreamHistory.value(), TrackingStreamDisplayOptions::Limited);
        EXPECT_EQ(settings.trackingStreamIndicator.value(), GlTrackingSequence::CoordinateSystem);
        EXPECT_EQ(settings.trackingStreamVisualizationMatrixConvetion.value(),
                  TrackingStreamDisplayOptions::CalibrationAndRegistration);
        static_assert(sizeof(TrackingStreamDisplayOptions::TrackingHistory) == 4);
        static_assert(std::is_signed_v<std::underlying_type_t<TrackingStreamDisplayOptions::MatrixConvention>>);
        // The settings file holds enumerations as numbers, so renumbering the choices would change
        // what existing files mean. This one is also the upper bound that a stored 99 is clamped
        // to further down.
        EXPECT_EQ(static_cast<int>(TrackingStreamDisplayOptions::Infinite), 2);
    }

    TEST_F(StreamSettingsTest, ConfigurationWritesThePathWithItsEmptyDefaultAndTheLabel)
    {
        Properties record("page");
        // The temporary is gone after this statement, so the checks below see only what the record
        // itself holds.
        StreamSettings().configuration(&record);
        std::string path;
        ASSERT_TRUE(record.param("defaultStreamRecorderPath", path));
        EXPECT_EQ(path, "/var/tmp/VeltranoRecordings");
        const std::optional<Properties::Value> def = record.defaultValue("defaultStreamRecorderPath");
        ASSERT_TRUE(def.has_value()) << "an empty default is still a default";
        // std::get throws on the wrong alternative, so the type is asserted before the value is
        // read.
        ASSERT_TRUE(std::holds_alternative<std::string>(*def));
        EXPECT_EQ(std::get<std::string>(*def), "");
        EXPECT_EQ(record.paramType("defaultStreamRecorderPath"), 0);
        EXPECT_EQ(record.paramType("streamInactivityTimeout"), 0);
        EXPECT_EQ(record.paramType("trackingStreamVisualizationMatrixConvetion"), 8);
        EXPECT_EQ(record.attribute("label"), std::optional<std::string>("Stream"));

        StreamSettings().configuration(nullptr); // does nothing
    }

    TEST_F(StreamSettingsTest, AConfiguredValuePersistsThroughDestruction)
    {
        {
            StreamSettings settings;
            Properties record;
            // The record carries just this one key; configure must leave the settings it does not
            // mention alone, which the history check below confirms.
            record.setParam("streamInactivityTimeout", 500);
            settings.configure(&record);
            EXPECT_EQ(settings.streamInactivityTimeout.value(), 500);
        }
        // The first pass stores again when its object is destroyed, so the second shows that a
        // load followed by a store keeps the 500.
        for (int i = 0; i < 2; ++i)
        {
            SCOPED_TRACE(i);
            StreamSettings later;
            EXPECT_EQ(later.streamInactivityTimeout.value(), 500);
            EXPECT_EQ(later.trackingStreamHistory.value(), TrackingStreamDisplayOptions::Limited)
                << "the other values stay as stored";
        }

        // Another settings location knows nothing of it.
        QTemporaryDir other;
        GlobalSettings::setLocation(other.path().toStdString());
        // The temporary dies within this statement, so whatever it stores goes into the other
        // directory while that still exists.
        EXPECT_EQ(StreamSettings().streamInactivityTimeout.value(), 2000);
    }

    TEST_F(StreamSettingsTest, EnumerationsAndPathsRoundTripThroughTheStore)
    {
        {
            StreamSettings settings;
            // The file has key=value lines, so this path tests the separator: a reader splitting
            // at the last equals sign would return just "equals".
            settings.defaultStreamRecorderPath.setValue(Filesystem::Path("/tmp/with blank/and=equals"));
            // This and the next two values differ from the built-in ones, so a load that fell back
            // to those would fail the checks.
            settings.trackingStreamHistory.setValue(TrackingStreamDisplayOptions::NoHistory);
            settings.trackingStreamIndicator.setValue(GlTrackingSequence::CameraCone);
            settings.trackingStreamVisualizationMatrixConvetion.setValue(TrackingStreamDisplayOptions::RawMatrix);
        }
        StreamSettings later;
        EXPECT_EQ(later.defaultStreamRecorderPath.value().string(), "/tmp/with blank/and=equals");
        EXPECT_EQ(later.trackingStreamHistory.value(), TrackingStreamDisplayOptions::NoHistory);
        EXPECT_EQ(later.trackingStreamIndicator.value(), GlTrackingSequence::CameraCone);
        EXPECT_EQ(later.trackingStreamVisualizationMatrixConvetion.value(), TrackingStreamDisplayOptions::RawMatrix);
    }

    // Values a file holds beyond their settings (written by hand, or by a version that took them) load as the nearest
    // value each takes, each with one warning naming the setting, and are stored back so. The parameters themselves
    // never hold such a value: set from code, an enumeration beyond its choices is refused and a timeout under its
    // minimum set back, each with its one warning, so none reaches the file that way.
    TEST_F(StreamSettingsTest, StoredValuesOutsideTheirRangeLoadClampedWithOneWarningEach)
    {
        LogCapture capture;
        {
            StreamSettings stored;
            stored.streamInactivityTimeout.setValue(0);
            stored.trackingStreamHistory.setValue(static_cast<TrackingStreamDisplayOptions::TrackingHistory>(99));
            stored.trackingStreamIndicator.setValue(static_cast<GlTrackingSequence::IndicatorType>(-3));
            stored.trackingStreamVisualizationMatrixConvetion.setValue(
                static_cast<TrackingStreamDisplayOptions::MatrixConvention>(4));
            // The timeout moves to its minimum, 100, and not back to the earlier 2000, whereas the
            // refused enumerations below keep the value they had.
            EXPECT_EQ(stored.streamInactivityTimeout.value(), 100);
            EXPECT_EQ(stored.trackingStreamHistory.value(), TrackingStreamDisplayOptions::Limited);
            EXPECT_EQ(stored.trackingStreamIndicator.value(), GlTrackingSequence::CoordinateSystem);
            EXPECT_EQ(stored.trackingStreamVisualizationMatrixConvetion.value(),
                      TrackingStreamDisplayOptions::CalibrationAndRegistration);
            EXPECT_EQ(capture.recordsAtLeast(3).size(), 4u);
        }
        {
            // Written only after the object above is destroyed, since its store would otherwise
            // replace these lines. The block closes the stream, flushing the text before the next
            // load.
            std::ofstream file(GlobalSettings::settingsFilePath(), std::ios::trunc);
            file << "[" << GlobalSettings::settingsName<StreamSettings>() << "]\n"
                 << "streamInactivityTimeout=0\ntrackingStreamHistory=99\ntrackingStreamIndicator=-3\n"
                 << "trackingStreamVisualizationMatrixConvetion=4\n";
        }
        // Drops the four warnings from the setters so that the counts below cover loading alone.
        capture.clear();
        // Both ends are covered: 0 rises to 100 and -3 to 0, while 99 drops to 2 and 4 to 3.
        const std::pair<const char*, int> rows[] = {{"streamInactivityTimeout", 100},
                                                    {"trackingStreamHistory", 2},
                                                    {"trackingStreamIndicator", 0},
                                                    {"trackingStreamVisualizationMatrixConvetion", 3}};
        {
            StreamSettings loaded;
            Properties record;
            loaded.configuration(&record);
            for (const auto& [key, expected] : rows)
            {
                // No row expects -1, so a failed read cannot pass as a match.
                int value = -1;
                EXPECT_TRUE(record.param(key, value)) << key;
                EXPECT_EQ(value, expected) << key;
                EXPECT_EQ(capture.countContaining(std::string("'") + key + "'"), 1) << key;
            }
            // With one warning found per key, a total of four also rules out further ones that
            // name no setting.
            EXPECT_EQ(capture.recordsAtLeast(3).size(), 4u);
        }
        capture.clear();
        StreamSettings again;
        EXPECT_EQ(again.streamInactivityTimeout.value(), 100);
        // A stored 99 loads as the nearest choice, Infinite, whereas setting 99 from code left
        // Limited in place.
        EXPECT_EQ(again.trackingStreamHistory.value(), TrackingStreamDisplayOptions::Infinite);
        EXPECT_TRUE(capture.recordsAtLeast(3).empty()) << "the clamped values were stored back";
    }
} // namespace Veltrano
