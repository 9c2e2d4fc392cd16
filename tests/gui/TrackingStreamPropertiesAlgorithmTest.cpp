// The tracking stream properties as a configuration record: what the algorithm accepts, the round trip of
// matrix, calibrations and main instrument, and a record that carries only the main instrument.
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/TestTrackingStream.h"

#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "Stream/gui/TrackingStreamPropertiesAlgorithm.h"

#include "Host/config/Properties.h"

#include <gtest/gtest.h>

using namespace Veltrano;
using Testing::TestTrackingStream;

namespace
{
    // Carries a stream's matrix, calibrations and main instrument into a Properties record and
    // back, after checking which data the algorithm accepts. Both record tests start from the
    // state fill() builds and wrap the stream in a temporary algorithm for a single call, so
    // nothing but the record passes from one algorithm to the next. Matrices differ in their x
    // translation alone, which makes it easy to tell which one ended up where.
    Eigen::Matrix4d translation(double x)
    {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 3) = x;
        return m;
    }

    // Leaves B as main instrument, the matrix at x = 7 and a calibration for A alone (x = 3,
    // temporal 1.5). As the main and the calibrated instrument differ, mixing up the two ids would
    // show in the checks.
    void fill(TestTrackingStream& stream)
    {
        // Changes to the store return what has to be announced, and emitSignals() passes that on.
        // Both instruments are created before one of them is named as main.
        for (const char* id : {"A", "B"})
            stream.emitSignals(stream.store().create(TrackerID(id, "", id), true));
        stream.emitSignals(stream.store().setMainById("B"));
        stream.setMatrix(translation(7));
        auto& calibrations = stream.components().getOrCreate<InstrumentCalibrationDataComponent>();
        calibrations.setCalibration("A", translation(3), 1.5);
    }
}

TEST(TrackingStreamPropertiesAlgorithm, CompatibleWithExactlyOneTrackingStream)
{
    TestTrackingStream a;
    TestTrackingStream b;
    Testing::ScriptedImageStream image;
    struct Case
    {
        const char* name;
        DataList data;
        bool compatible;
    };
    // The refused rows separate the conditions: two streams have the right kind but the wrong
    // number, the image stream the reverse.
    const Case cases[] = {{"one tracking stream", DataList{&a}, true},
                          {"two tracking streams", DataList{&a, &b}, false},
                          {"one image stream", DataList{&image}, false},
                          {"empty", DataList{}, false}};
    for (const Case& c : cases)
        EXPECT_EQ(TrackingStreamPropertiesAlgorithm::createCompatible(c.data), c.compatible) << c.name;
    // With an output pointer, createCompatible() also builds the algorithm. The caller owns it,
    // hence the unique_ptr.
    Algorithm* made = nullptr;
    ASSERT_TRUE(TrackingStreamPropertiesAlgorithm::createCompatible(DataList{&a}, &made));
    std::unique_ptr<Algorithm> owned(made);
    EXPECT_EQ(static_cast<TrackingStreamPropertiesAlgorithm*>(made)->trackingStream(), &a);
    made->compute();
    EXPECT_EQ(made->status(), 0);
}

TEST(TrackingStreamPropertiesAlgorithm, ConfigurationRoundTrips)
{
    TestTrackingStream stream;
    fill(stream);
    Properties record;
    TrackingStreamPropertiesAlgorithm(&stream).configuration(&record);

    // Change everything, then configure a fresh algorithm with the record.
    stream.setMatrix(translation(-1));
    // This adds an entry the record does not have. The set grows to A and B, and the later size of
    // 1 shows that configure() replaces the whole set instead of merging into it.
    stream.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("B", translation(9), 0.0);
    stream.emitSignals(stream.store().setMainById("A"));
    TrackingStreamPropertiesAlgorithm(&stream).configure(&record);

    EXPECT_TRUE(stream.matrix().isApprox(translation(7)));
    EXPECT_EQ(stream.mainInstrumentId(), "B");
    const auto calibrations = stream.components().get<InstrumentCalibrationDataComponent>()->calibrations();
    ASSERT_EQ(calibrations.size(), 1u);
    EXPECT_TRUE(calibrations.at("A").spatial.isApprox(translation(3)));
    EXPECT_DOUBLE_EQ(calibrations.at("A").temporal, 1.5);
}

// A record of the main instrument alone changes that alone: the calibrations it does not give stay (they were
// cleared).
TEST(TrackingStreamPropertiesAlgorithm, MainInstrumentAloneKeepsTheCalibrations)
{
    TestTrackingStream stream;
    fill(stream);
    Properties record;
    record.setParam("mainInstrument", std::string("A"));
    TrackingStreamPropertiesAlgorithm(&stream).configure(&record);
    // The matrix is missing from the record too and must stay at x = 7.
    EXPECT_TRUE(stream.matrix().isApprox(translation(7)));
    EXPECT_EQ(stream.mainInstrumentId(), "A");
    const auto calibrations = stream.components().get<InstrumentCalibrationDataComponent>()->calibrations();
    ASSERT_EQ(calibrations.size(), 1u);
    EXPECT_TRUE(calibrations.at("A").spatial.isApprox(translation(3)));
    EXPECT_DOUBLE_EQ(calibrations.at("A").temporal, 1.5);
}
