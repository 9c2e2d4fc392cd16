// The simulated tracking stream: device poses against a numpy oracle, the ranges each device field holds, instrument
// ids and their order, device blocks in and out of the configuration, and the running stream's timestamps, disabled instruments and a
// configuration changed from another thread while it runs.
#include "Stream/sources/FakeTrackingStream.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/LogCapture.h"
#include "Host/testing/TestPaths.h"
#include "Stream/core/TrackingStreamData.h"
#include "tests/sources/SourcesTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;
using Device = FakeTrackingStream::Device;

namespace
{
    constexpr double kPi = 3.141592653589793;

    std::shared_ptr<const TrackingStreamData> tracking(const FrameCollector::Entry& e)
    {
        return std::dynamic_pointer_cast<const TrackingStreamData>(e.frame);
    }

    std::unique_ptr<Device> oscillating(double speed = 1.0)
    {
        return std::make_unique<FakeTrackingStream::OscillatingDevice>(Eigen::Vector3d::Zero(),
                                                                       Eigen::Vector3d::UnitX(), speed);
    }

    // The blocks of "Devices" as "<block name>:<name>" in record order.
    std::vector<std::string> blocks(const Properties& record)
    {
        std::vector<std::string> out;
        const Properties* devices = record.subProperties("Devices");
        if (!devices)
            return out;
        for (const Properties* block : devices->subProperties())
        {
            std::string name;
            block->param("name", name);
            out.push_back(block->name() + ":" + name);
        }
        return out;
    }

    std::vector<std::string> ids(const FakeTrackingStream& stream)
    {
        std::vector<std::string> out;
        for (const auto& i : stream.instruments())
            out.push_back(i.id.ID());
        return out;
    }
}

// Rows: the poses the Part states by hand (first six), then arbitrary values (non-unit axes, negative times).
TEST(FakeTrackingDevices, MatchNumpyOracle)
{
    using Osc = FakeTrackingStream::OscillatingDevice;
    using Sweep = FakeTrackingStream::SweepDevice;
    using Const = FakeTrackingStream::ConstantDevice;
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    struct Row
    {
        const char* name;
        std::shared_ptr<Device> device;
        double t;
    };
    auto osc = [](Eigen::Vector3d c, Eigen::Vector3d a, double s, double q0) {
        auto d = std::make_shared<Osc>(c, a, s);
        d->minimumQuality = q0;
        return d;
    };
    auto cnst = [](Eigen::Vector3d c, double q) {
        auto d = std::make_shared<Const>(c);
        d->qualityValue = q;
        return d;
    };
    // The sweep takes its angles in degrees; the oracle reads radians.
    auto deg = [](double radians) { return radians * 180 / kPi; };
    const std::vector<Row> rows = {
        {"oscillating_t0", osc(zero, Eigen::Vector3d::UnitX(), 1, 0), 0.0},
        {"oscillating_half_pi", osc(zero, Eigen::Vector3d::UnitX(), 1, 0.3), kPi / 2},
        {"oscillating_zero_axis", osc(Eigen::Vector3d(1, 2, 3), zero, 1, 0.3), 7.5},
        {"sweep_start", std::make_shared<Sweep>(zero, Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 2, 22.5, 0, 0.1), 0.0},
        {"sweep_quarter", std::make_shared<Sweep>(zero, Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 2, 22.5, 0, 0.1), 5 * kPi},
        {"sweep_zero_axis", std::make_shared<Sweep>(Eigen::Vector3d(1, 1, 1), zero, Eigen::Vector3d(0, 0, 3), 2, deg(1), deg(0.5), 0.7), 1.3},
        {"constant", cnst(Eigen::Vector3d(4, -5, 6), 0.25), 99.0},
        {"oscillating_skew_axis", osc(Eigen::Vector3d(-3, 0.5, 2), Eigen::Vector3d(1, 2, -2), 2.5, 0.1), 3.7},
        {"oscillating_negative_t", osc(zero, Eigen::Vector3d(0, 0, 5), 0.3, 0.9), -12.25},
        {"sweep_skew", std::make_shared<Sweep>(Eigen::Vector3d(3, 2, 1), Eigen::Vector3d(0.2, -1, 0.4), Eigen::Vector3d(1, 1, 0), 7.5, deg(0.9), deg(-0.3), 1.9), 2.2},
    };

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fake-devices-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(file);
        out << std::setprecision(17);
        for (const Row& row : rows)
        {
            out << row.name << " " << row.device->deviceTypeName() << " " << row.device->speed();
            if (auto* o = dynamic_cast<Osc*>(row.device.get()))
                out << " " << o->center.value().transpose() << " " << o->axis.value().transpose() << " "
                    << o->minimumQuality.value();
            else if (auto* s = dynamic_cast<Sweep*>(row.device.get()))
                out << " " << s->center.value().transpose() << " " << s->rotationAxis.value().transpose() << " "
                    << s->translationAxis.value().transpose() << " " << s->translationAmplitude.value() << " "
                    << s->angleAmplitude.value() * kPi / 180 << " " << s->baseAngle.value() * kPi / 180;
            else if (auto* c = dynamic_cast<Const*>(row.device.get()))
                out << " " << c->center.value().transpose() << " " << c->qualityValue.value();
            out << " " << row.t;
            const Eigen::Matrix4d m = row.device->matrix(row.t);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    out << " " << m(r, c);
            out << " " << row.device->quality(row.t) << "\n";
        }
    }
    const std::string report = file.string() + ".out";
    const std::string oracle = Testing::sourcePath("tests/sources/device_oracle.py");
    const std::string command = std::string(VELTRANO_NUMPY_PYTHON) + " " + oracle + " " + file.string() + " > " +
                                report + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(status, 0) << text.str();
    EXPECT_NE(text.str().find("10 case(s), 0 mismatch"), std::string::npos) << text.str();
    std::filesystem::remove(file);
    std::filesystem::remove(report);

    // Two of the hand-stated poses exactly.
    const Eigen::Matrix4d first = rows[0].device->matrix(0);
    EXPECT_EQ(first, (Eigen::Matrix4d() << 1, 0, 0, 0, 0, 1, 0, 25, 0, 0, 1, 0, 0, 0, 0, 1).finished());
    EXPECT_EQ(rows[0].device->quality(0), 1.0);
    EXPECT_EQ(rows[2].device->matrix(7.5), Eigen::Matrix4d::Identity());
    EXPECT_NEAR(rows[4].device->matrix(5 * kPi)(1, 3), -2.0, 1e-12);
}

TEST(FakeTrackingDevices, ConstructionAndClone)
{
    FakeTrackingStream::OscillatingDevice device(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::UnitZ(), 7.0);
    EXPECT_EQ(device.speed(), 7.0);
    const ParameterBase* speed = device.parameter("speed");
    ASSERT_NE(speed, nullptr);
    device.minimumQuality = 0.4;
    std::unique_ptr<Clonable> copy = device.clone();
    auto* typed = dynamic_cast<FakeTrackingStream::OscillatingDevice*>(copy.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->speed(), 7.0);
    EXPECT_EQ(typed->minimumQuality.value(), 0.4);
    typed->setSpeed(1.0);
    EXPECT_EQ(device.speed(), 7.0) << "the copy is independent";
    EXPECT_NE(typed->parameter("speed"), speed) << "the copy registers its own parameter";
    FakeTrackingStream::ConstantDevice constant(Eigen::Vector3d::Zero());
    EXPECT_EQ(constant.speed(), 0.0);
    EXPECT_EQ(constant.quality(3.0), 1.0);
}

// Every field of every device kind holds its range itself: a value beyond it, set from code, in a device block (as
// the panel writes one) or in a stored record of the stream, is set to the nearer end with the parameters' one line,
// as the settings file sets it back; and what the stream declares for the field, which the panel's boxes and the
// job language judge by, is the range the device holds.
TEST(FakeTrackingDevices, EveryFieldHoldsTheRangeItDeclares)
{
    using V = Eigen::Vector3d;
    const auto make = [](const std::string& kind) -> std::unique_ptr<Device> {
        if (kind == "OscillatingDevice")
            return oscillating();
        if (kind == "SweepDevice")
            return std::make_unique<FakeTrackingStream::SweepDevice>(V::Zero(), V::UnitX(), V::UnitY(), 2, 22.5, 0, 1);
        return std::make_unique<FakeTrackingStream::ConstantDevice>(V::Zero());
    };
    struct Row
    {
        const char* kind;
        const char* key;
        Properties::Value beyond;
        Properties::Value held;
        const char* line;
    };
    const Row rows[] = {
        {"OscillatingDevice", "speed", 20000.0, 10000.0, "'speed' 20000 is outside -10000 to 10000; using 10000."},
        {"OscillatingDevice", "center", V(2e6, 1, -3e6), V(1e6, 1, -1e6),
         "'center' 2000000 1 -3000000 is outside -1000000 to 1000000; using 1000000 1 -1000000."},
        {"OscillatingDevice", "axis", V(0, 0, 1e9), V(0, 0, 1e6),
         "'axis' 0 0 1000000000 is outside -1000000 to 1000000; using 0 0 1000000."},
        {"OscillatingDevice", "minimumQuality", 1.5, 1.0, "'minimumQuality' 1.5 is outside 0 to 1; using 1."},
        {"SweepDevice", "speed", -1e5, -10000.0, "'speed' -100000 is outside -10000 to 10000; using -10000."},
        {"SweepDevice", "center", V(-1e7, 0, 0), V(-1e6, 0, 0),
         "'center' -10000000 0 0 is outside -1000000 to 1000000; using -1000000 0 0."},
        {"SweepDevice", "rotationAxis", V(2e6, 0, 0), V(1e6, 0, 0),
         "'rotationAxis' 2000000 0 0 is outside -1000000 to 1000000; using 1000000 0 0."},
        {"SweepDevice", "translationAxis", V(0, -2e6, 0), V(0, -1e6, 0),
         "'translationAxis' 0 -2000000 0 is outside -1000000 to 1000000; using 0 -1000000 0."},
        {"SweepDevice", "translationAmplitude", 5e6, 1e6,
         "'translationAmplitude' 5000000 is outside -1000000 to 1000000; using 1000000."},
        {"SweepDevice", "angleAmplitude", 720.0, 360.0, "'angleAmplitude' 720 is outside -360 to 360; using 360."},
        {"SweepDevice", "baseAngle", -400.5, -360.0, "'baseAngle' -400.5 is outside -360 to 360; using -360."},
        {"ConstantDevice", "speed", 1e4 + 0.5, 1e4, "'speed' 10000.5 is outside -10000 to 10000; using 10000."},
        {"ConstantDevice", "center", V(0, 3e6, 0), V(0, 1e6, 0),
         "'center' 0 3000000 0 is outside -1000000 to 1000000; using 0 1000000 0."},
        {"ConstantDevice", "quality", -0.5, 0.0, "'quality' -0.5 is outside 0 to 1; using 0."},
    };
    enum class Way
    {
        Code,
        Block,
        StoredRecord
    };
    for (const Row& row : rows)
    {
        // The declaration the stream gives the panel and the job language: the device's own range.
        const Properties declared = FakeTrackingStream::deviceDeclaration(row.kind);
        const std::unique_ptr<Device> probe = make(row.kind);
        const ParameterBase* field = probe->parameter(row.key);
        ASSERT_NE(field, nullptr) << row.key;
        EXPECT_EQ(declared.paramAttributes(row.key).at("min"), field->attribute("min").value_or("none")) << row.key;
        EXPECT_EQ(declared.paramAttributes(row.key).at("max"), field->attribute("max").value_or("none")) << row.key;
        const std::optional<Properties::Value> nearest = ValueCheck::nearestTaken(declared, row.key, row.beyond);
        ASSERT_TRUE(nearest) << row.key;
        Properties asFile;
        asFile.setValue("v", *nearest);
        Properties expected;
        expected.setValue("v", row.held);
        EXPECT_EQ(asFile, expected) << row.key << ": the settings file sets it back to the same end";

        for (const Way way : {Way::Code, Way::Block, Way::StoredRecord})
        {
            SCOPED_TRACE(std::string(row.kind) + "/" + row.key + " by way " + std::to_string(int(way)));
            FakeTrackingStream stream("tracker");
            LogCapture log(3);
            Properties block(row.kind);
            block.setValue(row.key, row.beyond);
            if (way == Way::Code)
            {
                std::unique_ptr<Device> device = make(row.kind);
                ParameterBase* parameter = device->parameter(row.key);
                if (auto* number = dynamic_cast<Parameter<double>*>(parameter))
                    number->setValue(std::get<double>(row.beyond));
                else
                    dynamic_cast<Parameter<V>&>(*parameter).setValue(std::get<V>(row.beyond));
                stream.addDevice(std::move(device));
            }
            else if (way == Way::Block)
            {
                stream.addDevice(make(row.kind));
                stream.configureDevice("faketrk-0", block);
            }
            else
            {
                Properties record;
                record.addSubProperties("Devices")->addSubProperties(block);
                stream.configure(&record);
            }
            Properties written;
            stream.configurationDevice("faketrk-0", written);
            ASSERT_TRUE(written.value(row.key));
            Properties got;
            got.setValue("v", *written.value(row.key));
            EXPECT_EQ(got, expected);
            EXPECT_EQ(log.count(3, "Core.Parameter", row.line), 1);
            EXPECT_EQ(log.recordsAtLeast(3).size(), 1u);
        }
    }
}

TEST(FakeTrackingStream, NewStreamAndFpsAttributes)
{
    FakeTrackingStream stream("tracker");
    EXPECT_EQ(stream.name(), "tracker");
    EXPECT_TRUE(stream.instruments().empty());
    const ParameterBase* fps = stream.parameter("fps");
    ASSERT_NE(fps, nullptr);
    EXPECT_EQ(fps->attributes().at("min"), "0");
    EXPECT_EQ(fps->attributes().at("max"), "1000");
    EXPECT_FALSE(stream.supportsPausing());
}

TEST(FakeTrackingStream, InstrumentIdsAndRemoval)
{
    LogCapture log;
    FakeTrackingStream stream("tracker");
    std::atomic<int> changed{0};
    stream.signalInstrumentsChanged.connect([&] { ++changed; });
    stream.addDevice(oscillating());
    EXPECT_EQ(stream.mainInstrumentId(), "faketrk-0");
    ASSERT_EQ(stream.instruments().size(), 1u);
    EXPECT_EQ(stream.instruments()[0].id.name(), "OscillatingDevice");
    EXPECT_TRUE(stream.instruments()[0].active);
    for (int i = 1; i < 11; ++i)
        stream.addDevice(std::make_unique<FakeTrackingStream::ConstantDevice>(Eigen::Vector3d::Zero()));
    EXPECT_EQ(changed.load(), 11);
    const std::vector<std::string> expected = {"faketrk-0", "faketrk-1", "faketrk-10", "faketrk-2", "faketrk-3",
                                               "faketrk-4", "faketrk-5", "faketrk-6", "faketrk-7", "faketrk-8",
                                               "faketrk-9"};
    EXPECT_EQ(ids(stream), expected);
    Properties record;
    stream.configuration(&record);
    ASSERT_EQ(blocks(record).size(), 11u);
    EXPECT_EQ(blocks(record)[0], "OscillatingDevice:OscillatingDevice");
    EXPECT_EQ(blocks(record)[2], "ConstantDevice:ConstantDevice");

    EXPECT_TRUE(stream.removeDevice("faketrk-1"));
    EXPECT_FALSE(stream.removeDevice("faketrk-1"));
    EXPECT_EQ(log.count(4, "ThreadSafeInstruments", "remove: Instrument with ID faketrk-1 not found"), 1);
    EXPECT_EQ(changed.load(), 12) << "a failed removal announces nothing";
    stream.addDevice(oscillating());
    EXPECT_TRUE(stream.queryInstrument("faketrk-1").has_value()) << "the freed number is taken again";
}

TEST(FakeTrackingStream, DeviceBlocks)
{
    FakeTrackingStream stream("tracker");
    stream.addDevice(oscillating(2.0));
    Properties block("ignored");
    block.setParam("speed", 3.0);
    block.setParam("center", Eigen::Vector3d(1, 2, 3));
    block.setParam("name", std::string("probe"));
    block.setParam("enabled", false);
    stream.configureDevice("faketrk-0", block);
    const TrackingInstrument instrument = *stream.queryInstrument("faketrk-0");
    EXPECT_EQ(instrument.id.name(), "probe");
    EXPECT_FALSE(instrument.active);

    Properties out("untouched");
    stream.configurationDevice("faketrk-9", out);
    EXPECT_EQ(out.name(), "untouched");
    EXPECT_TRUE(out.isEmpty());
    stream.configurationDevice("faketrk-0", out);
    EXPECT_EQ(out.name(), "OscillatingDevice");
    EXPECT_EQ(out.params(), (std::vector<std::string>{"speed", "center", "axis", "minimumQuality", "name"}));
    double speed = 0;
    EXPECT_TRUE(out.param("speed", speed));
    EXPECT_EQ(speed, 3.0);

    auto copies = stream.devicesCopy();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.at("faketrk-0")->speed(), 3.0);
}

TEST(FakeTrackingStream, ConfigurationRoundTripAndKindOrder)
{
    Properties record;
    record.setParam("fps", 60.0);
    Properties* devices = record.addSubProperties("Devices");
    Properties* constant = devices->addSubProperties("ConstantDevice");
    constant->setParam("center", Eigen::Vector3d(1, 1, 1));
    constant->setParam("quality", 0.5);
    constant->setParam("enabled", false);
    Properties* sweep = devices->addSubProperties("SweepDevice");
    sweep->setParam("angleAmplitude", 22.5);
    sweep->setParam("name", std::string("sweeper"));
    devices->addSubProperties("OscillatingDevice");  // without "enabled": active
    devices->addSubProperties("UnknownDevice");

    FakeTrackingStream stream("tracker");
    std::atomic<int> changed{0};
    stream.signalInstrumentsChanged.connect([&] { ++changed; });
    stream.configure(&record);
    EXPECT_EQ(changed.load(), 1) << "the union of the flags, announced once";
    EXPECT_EQ(ids(stream), (std::vector<std::string>{"faketrk-0", "faketrk-1", "faketrk-2"}));
    EXPECT_EQ(stream.mainInstrumentId(), "faketrk-0");
    auto copies = stream.devicesCopy();
    EXPECT_EQ(copies.at("faketrk-0")->deviceTypeName(), "OscillatingDevice");
    EXPECT_EQ(copies.at("faketrk-0")->speed(), 1.0) << "a block starts from the kind's starting values";
    auto* sweepDevice = dynamic_cast<FakeTrackingStream::SweepDevice*>(copies.at("faketrk-1").get());
    ASSERT_NE(sweepDevice, nullptr);
    EXPECT_EQ(sweepDevice->angleAmplitude.value(), 22.5) << "held in degrees, as the record gives it";
    EXPECT_EQ(sweepDevice->speed(), 0.1);
    EXPECT_TRUE(stream.queryInstrument("faketrk-0")->active);
    EXPECT_FALSE(stream.queryInstrument("faketrk-2")->active);
    EXPECT_EQ(stream.queryInstrument("faketrk-1")->id.name(), "sweeper");

    Properties saved;
    stream.configuration(&saved);
    double fps = 0;
    EXPECT_TRUE(saved.param("fps", fps));
    EXPECT_EQ(fps, 60.0);
    EXPECT_EQ(blocks(saved), (std::vector<std::string>{"OscillatingDevice:OscillatingDevice", "SweepDevice:sweeper",
                                                       "ConstantDevice:ConstantDevice"}));
    double degrees = 0;
    EXPECT_TRUE(saved.subProperties("Devices")->subProperties()[1]->param("angleAmplitude", degrees));
    EXPECT_DOUBLE_EQ(degrees, 22.5);

    FakeTrackingStream copy("copy");
    copy.configure(&saved);
    Properties again;
    copy.configuration(&again);
    EXPECT_EQ(again, saved);

    // Without "Devices" the instruments stay; an empty "Devices" clears them and says so.
    Properties rateOnly;
    rateOnly.setParam("fps", 20.0);
    stream.configure(&rateOnly);
    EXPECT_EQ(stream.instruments().size(), 3u);
    Properties empty;
    empty.addSubProperties("Devices");
    stream.configure(&empty);
    EXPECT_TRUE(stream.instruments().empty());
    EXPECT_EQ(changed.load(), 2);
    EXPECT_EQ(stream.mainInstrumentId(), "");
}

// The instrument timestamps are the simulated time in whole milliseconds: steps of trunc(10^6 / fps) us.
TEST(FakeTrackingStream, RunningTimestampSeries)
{
    struct Row
    {
        double fps;
        std::vector<uint64_t> timestamps;
    };
    const Row rows[] = {
        {30, {0, 33, 66, 99, 133, 166, 199, 233}},
        {60, {0, 16, 33, 49, 66, 83}},
        {7, {0, 142, 285, 428, 571, 714, 857, 999, 1142}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.fps);
        FakeTrackingStream stream("tracker");
        Properties record;
        record.setParam("fps", row.fps);
        stream.configure(&record);
        stream.addDevice(oscillating());
        FrameCollector frames(stream);
        ASSERT_TRUE(succeeded(stream.openAsync()));
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(frames.waitFor(row.timestamps.size()));
        ASSERT_TRUE(succeeded(stream.stopAsync()));
        const auto entries = frames.entries();
        for (size_t i = 0; i < row.timestamps.size(); ++i)
        {
            auto frame = tracking(entries[i]);
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(frame->instruments()[0].timestamp, row.timestamps[i]) << i;
            EXPECT_EQ(frame->timestampDevice(), row.timestamps[i]) << i;
        }
        // The first frame after the open: pose (0, 25, 0) without rotation, quality 1.
        const TrackingInstrument first = tracking(entries[0])->instruments()[0];
        EXPECT_EQ(Eigen::Vector3d(first.matrix.block<3, 1>(0, 3)), Eigen::Vector3d(0, 25, 0));
        EXPECT_EQ(first.quality, 1.0);
    }
}

// A disabled instrument keeps its pose, quality and timestamp. The frame's device time falls back to the
// first instrument's timestamp when the main instrument is inactive (the tracking stream's rule); a main
// instrument disabled before the first step therefore gives device time 0 in every frame.
TEST(FakeTrackingStream, DisabledMainInstrumentFreezes)
{
    FakeTrackingStream stream("tracker");
    Properties rate;
    rate.setParam("fps", 200.0);
    stream.configure(&rate);
    stream.addDevice(oscillating(3.0));
    stream.addDevice(oscillating(1.0));
    Properties off;
    off.setParam("enabled", false);
    stream.configureDevice("faketrk-0", off);
    FrameCollector frames(stream);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(3));
    stream.configureDevice("faketrk-1", off);
    Properties on;
    on.setParam("enabled", true);
    stream.configureDevice("faketrk-0", on);
    // The frame in flight may predate both changes; the two after it do not.
    const size_t before = frames.count();
    ASSERT_TRUE(frames.waitFor(before + 3));
    ASSERT_TRUE(succeeded(stream.stopAsync()));
    const auto entries = frames.entries();
    for (size_t i = 0; i < 3; ++i)
    {
        const auto frame = tracking(entries[i]);
        EXPECT_EQ(frame->timestampDevice(), 0u) << i;
        EXPECT_FALSE(frame->instruments()[0].active);
        EXPECT_EQ(frame->instruments()[0].matrix, Eigen::Matrix4d::Identity()) << "never moved";
        EXPECT_EQ(frame->instruments()[1].timestamp, i * 5) << "the other one runs";
    }
    // Re-enabled, the main instrument carries the device time again; the disabled one stands still.
    const auto last = tracking(entries[before + 2]);
    const auto previous = tracking(entries[before + 1]);
    EXPECT_EQ(last->timestampDevice(), last->instruments()[0].timestamp);
    EXPECT_GT(last->timestampDevice(), 0u);
    EXPECT_EQ(last->instruments()[1].matrix, previous->instruments()[1].matrix);
    EXPECT_EQ(last->instruments()[1].timestamp, previous->instruments()[1].timestamp);
}

// The GUI reconfigures devices while the worker steps at 200 Hz; run under ThreadSanitizer as well.
TEST(FakeTrackingStream, ConfigureWhileRunning)
{
    FakeTrackingStream stream("tracker");
    Properties rate;
    rate.setParam("fps", 200.0);
    stream.configure(&rate);
    stream.addDevice(oscillating());
    FrameCollector frames(stream, 10);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(1));
    std::thread gui([&] {
        for (int i = 0; i < 200; ++i)
        {
            Properties block;
            block.setParam("speed", 1.0 + i);
            block.setParam("name", "device " + std::to_string(i));
            stream.configureDevice("faketrk-0", block);
            Properties saved;
            stream.configuration(&saved);
            if (i % 50 == 0)
                stream.configure(&saved);
        }
    });
    gui.join();
    const size_t seen = frames.count();
    EXPECT_TRUE(frames.waitFor(seen + 2)) << "the worker still steps";
    ASSERT_TRUE(succeeded(stream.closeAsync()));
}

namespace
{
    void setRate(FakeTrackingStream& stream, double fps)
    {
        Properties rate;
        rate.setParam("fps", fps);
        stream.configure(&rate);
    }

    uint64_t stampOf(const FrameCollector::Entry& e)
    {
        return tracking(e)->instruments()[0].timestamp;
    }
}

// A rate of 0 stops the frames; the simulated time stands still meanwhile, and a usable rate resumes the
// series where it stopped. Rows: the frames before the stop. The rate goes to 0 in the slot of the last of
// them, so the very next step sees it. A time summed in seconds put the stamps of frames 10 to 14 and of 208
// on a millisecond low, so whether this held depended on how many frames ran before the stop.
TEST(FakeTrackingStream, ZeroRateStopsFrames)
{
    for (const size_t before : {1, 2, 3, 10, 11, 14, 15, 208})
    {
        SCOPED_TRACE(before);
        FakeTrackingStream stream("tracker");
        setRate(stream, 200.0);
        stream.addDevice(oscillating());
        std::atomic<size_t> seen{0};
        FrameCollector frames(stream, 100000, [&](const StreamData&) {
            if (++seen == before)
                setRate(stream, 0.0);
        });
        ASSERT_TRUE(succeeded(stream.openAsync()));
        ASSERT_TRUE(succeeded(stream.startAsync()));
        ASSERT_TRUE(frames.waitFor(before));
        // Nothing is awaited here but the absence of frames: the bounded wait must run out. It outlasts the
        // worker's look at an unusable rate (every 100 ms).
        EXPECT_FALSE(frames.waitFor(before + 1, std::chrono::milliseconds(250)));
        setRate(stream, 200.0);
        ASSERT_TRUE(frames.waitFor(before + 2));
        ASSERT_TRUE(succeeded(stream.stopAsync()));
        const auto entries = frames.entries();
        for (size_t i = 0; i < before + 2; ++i)
            EXPECT_EQ(stampOf(entries[i]), 5 * i) << i << ": the simulated time stood still and steps 5 ms";
    }
}

// 1,050 frames at 200 Hz: every step of the stamps is exactly 5 ms, across a rate of 0 (the time stands), a
// stop and start (the stream's pause: it cannot pause otherwise) and a stretch at 100 Hz, whose steps are 10 ms.
// Each change is made in the slot of a chosen frame, so the steps it affects are known; the stream runs in
// real time, but nothing here depends on how punctually: a late worker changes when frames come, not their
// stamps.
TEST(FakeTrackingStream, StampsStepExactlyAcrossRateChangesAndAPause)
{
    constexpr size_t kTotal = 1050;
    constexpr size_t kZeroRateAt = 250;  // frame counts: the change is made in the slot of that frame
    constexpr size_t kSlowFrom = 500, kSlowUntil = 550;
    constexpr size_t kStopAt = 750;
    FakeTrackingStream stream("tracker");
    setRate(stream, 200.0);
    stream.addDevice(oscillating(2.0));
    stream.addDevice(std::make_unique<FakeTrackingStream::ConstantDevice>(Eigen::Vector3d(1, 2, 3)));
    std::atomic<size_t> seen{0};
    FrameCollector frames(stream, kTotal + 100, [&](const StreamData&) {
        const size_t n = ++seen;
        if (n == kZeroRateAt)
            setRate(stream, 0.0);
        else if (n == kSlowFrom)
            setRate(stream, 100.0);
        else if (n == kSlowUntil)
            setRate(stream, 200.0);
        else if (n == kStopAt)
            stream.stopAsync();
    });
    EndWatch watch(stream);
    ASSERT_TRUE(succeeded(stream.openAsync()));
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(kZeroRateAt));
    EXPECT_FALSE(frames.waitFor(kZeroRateAt + 1, std::chrono::milliseconds(250)));
    setRate(stream, 200.0);
    ASSERT_TRUE(frames.waitFor(kStopAt));
    ASSERT_TRUE(watch.waitOpen(2)) << "stopped from the slot";
    EXPECT_EQ(frames.count(), kStopAt);
    ASSERT_TRUE(succeeded(stream.startAsync()));
    ASSERT_TRUE(frames.waitFor(kTotal, std::chrono::seconds(60)));
    ASSERT_TRUE(succeeded(stream.stopAsync()));

    const auto entries = frames.entries();
    size_t wrong = 0;
    uint64_t expected = 0;
    for (size_t i = 0; i < kTotal; ++i)
    {
        const auto frame = tracking(entries[i]);
        // Frame i + 1 (a count) was made at the rate in force after the slots of the frames before it.
        const bool slow = i + 1 > kSlowFrom && i + 1 <= kSlowUntil;
        const uint64_t stamp = frame->instruments()[0].timestamp;
        if (stamp != expected || frame->instruments()[1].timestamp != expected || frame->timestampDevice() != expected)
        {
            if (++wrong <= 5)
                ADD_FAILURE() << "frame " << i << ": stamp " << stamp << ", expected " << expected;
        }
        // The pose is the device's at the stamp's time, exactly.
        if (frame->instruments()[0].matrix != FakeTrackingStream::OscillatingDevice(
                                                    Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 2.0)
                                                    .matrix(static_cast<double>(expected) / 1000.0))
        {
            if (++wrong <= 5)
                ADD_FAILURE() << "frame " << i << ": pose not at " << expected << " ms";
        }
        expected = stamp + (slow ? 10 : 5);
    }
    EXPECT_EQ(wrong, 0u);
}
