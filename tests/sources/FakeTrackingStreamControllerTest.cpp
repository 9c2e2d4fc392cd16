// The simulated tracking stream's panel over a running stream from the controller factory: the default device,
// adding the three kinds, the device editors writing into the running stream, the frequency box (quiet
// refreshes, and refreshes from another thread only on the GUI thread), selection and removal, and the stream
// deleted by the host while it runs.
#include "tests/sources/ControllerTestSupport.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/widget/DataWidget.h"
#include "Host/gui/widget/Vec3Widget.h"
#include "Host/tracking/Math.h"
#include "Stream/gui/TrackingInstrumentTable.h"
#include "Stream/sources/ConstantDeviceWidget.h"
#include "Stream/sources/FakeTrackingStreamController.h"
#include "Stream/sources/OscillatingDeviceWidget.h"
#include "Stream/sources/SweepDeviceWidget.h"

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QSignalSpy>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <cmath>
#include <functional>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    // Needed for the expected pose only: the editor takes its base angle in degrees, while the
    // rotation it is compared with is built from radians, so 90 degrees becomes kPi / 2.
    constexpr double kPi = 3.14159265358979323846;

    // A kind the panel has no editor for.
    class OtherDevice : public FakeTrackingStream::Device
    {
    public:
        OtherDevice() : Device(1.0) {}
        // Copies through the copy constructor under its own type, so a copy still reports
        // "OtherDevice" and not the name of its base.
        std::unique_ptr<Clonable> clone() const override { return std::make_unique<OtherDevice>(*this); }
        double quality(double) const override { return 1.0; }
        Eigen::Matrix4d matrix(double) const override { return Eigen::Matrix4d::Identity(); }
        std::string deviceTypeName() const override { return "OtherDevice"; }
    };

    // The tests share one pattern: open() builds the stream and its panel, add() acts through the
    // panel's menu as a user would, and setFps() goes round the panel straight to the stream.
    // ids() and fps() read the stream itself, so a test can compare what the panel shows with what
    // the stream holds.
    class FakeTrackingStreamControllerTest : public ControllerFixture
    {
    protected:
        // A null record gives a stream without devices, to which the panel then adds its own. The
        // result can be null, so callers assert on it before use.
        FakeTrackingStreamController* open(const Properties* record = nullptr)
        {
            return place<FakeTrackingStreamController>(makeAlgorithm("Stream.CreateStreamIoFakeTracking", record));
        }

        // Looks the parameter up by name and reads it as a double; the stream must have a double
        // parameter called "fps".
        static double fps(const FakeTrackingStream& stream)
        {
            return dynamic_cast<const Parameter<double>*>(stream.parameter("fps"))->value();
        }
        // Writes the parameter without touching the frequency box, which makes it a change from
        // outside the panel. It is called both on the GUI thread and on another one.
        static void setFps(FakeTrackingStream& stream, double value)
        {
            dynamic_cast<Parameter<double>*>(stream.parameter("fps"))->setValue(value);
        }

        // Returns void because ASSERT_NE and FAIL return from the function they stand in. A
        // failure here ends add() alone; the calling test goes on to its next line.
        static void add(FakeTrackingStreamController& c, const char* kind)
        {
            QToolButton* button = c.findChild<QToolButton*>("addButton");
            ASSERT_NE(button, nullptr);
            for (QAction* action : button->menu()->actions())
                if (action->text() == kind)
                {
                    // trigger() emits before it returns, so callers can check the new selection on
                    // the next line.
                    action->trigger();
                    return;
                }
            FAIL() << "no action " << kind;
        }

        // Keeps the order of instruments(), which sorts ids as text: faketrk-10 comes before
        // faketrk-2 and faketrk-9.
        static std::vector<std::string> ids(const FakeTrackingStream& stream)
        {
            std::vector<std::string> out;
            for (const TrackingInstrument& i : stream.instruments())
                out.push_back(i.id.ID());
            return out;
        }
    };
}

TEST_F(FakeTrackingStreamControllerTest, AnEmptyStreamGetsOneOscillatingDeviceSelectedWithItsEditor)
{
    FakeTrackingStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeTrackingStream* stream = c->fakeStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ids(*stream), std::vector<std::string>{"faketrk-0"});
    EXPECT_EQ(c->instrumentTable()->selectedInstrument(), "faketrk-0");
    // The cast checks the editor's kind too: it gives null both for no editor and for the editor
    // of another kind.
    auto* editor = dynamic_cast<OscillatingDeviceWidget*>(c->deviceWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->id(), "faketrk-0");
    EXPECT_EQ(editor->speedBox()->value(), 1.0);
    EXPECT_EQ(editor->center->value(), Eigen::Vector3d::Zero());
    EXPECT_EQ(editor->axis->value(), Eigen::Vector3d::UnitX());
    EXPECT_EQ(editor->minimumQuality->value(), 0.0);
    EXPECT_TRUE(c->findChild<QPushButton*>("removeButton")->isEnabled());
    // Fatal, because the button's text "Stop" on the next line is only expected of a running
    // stream.
    ASSERT_EQ(stream->currentState(), Stream::Running);
    EXPECT_EQ(c->findChild<QPushButton*>("startButton")->text(), "Stop");
}

// Before, a stream whose devices came from its record had no instrument selected and so no device editor, which
// --ui could not reach. Nothing is added to it; its last instrument is selected, with its editor.
TEST_F(FakeTrackingStreamControllerTest, AStreamWithInstrumentsGetsNothingAddedAndItsLastInstrumentSelected)
{
    // Ids follow the order of the kinds (oscillating, sweep, constant), not the order of the
    // blocks. Here the two agree, so the oscillating device becomes faketrk-0 and the constant one
    // faketrk-1, the last.
    Properties record;
    Properties* devices = record.subProperties("Devices", true);
    devices->addSubProperties("OscillatingDevice");
    // Differs from the kind's starting quality of 1.0, so the box can show 0.25 only if the
    // record's value reached it.
    devices->addSubProperties("ConstantDevice")->setParam("quality", 0.25);
    FakeTrackingStreamController* c = open(&record);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ids(*c->fakeStream()), (std::vector<std::string>{"faketrk-0", "faketrk-1"}));
    EXPECT_EQ(c->instrumentTable()->selectedInstrument(), "faketrk-1");
    auto* editor = dynamic_cast<ConstantDeviceWidget*>(c->deviceWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->id(), "faketrk-1");
    EXPECT_EQ(editor->quality->value(), 0.25);
    EXPECT_TRUE(c->findChild<QPushButton*>("removeButton")->isEnabled());
}

// Before init() (as the job language builds a panel to judge a typed value before anything runs) the panel holds
// the editor of the device it will select (the last its record makes, else the one it adds), whose boxes name
// their settings and take their declared ranges; once initialised, only the editor of the selected instrument
// is found by name.
TEST_F(FakeTrackingStreamControllerTest, BeforeInitThePanelHoldsTheEditorOfTheDeviceItWillSelect)
{
    struct Row
    {
        const char* box;
        const char* setting;
        double min;
        double max;
    };
    const std::vector<Row> oscillating = {{"speed", "Devices/OscillatingDevice/speed", -10000.0, 10000.0},
                                          {"minimumQuality", "Devices/OscillatingDevice/minimumQuality", 0.0, 1.0}};
    const std::vector<Row> constant = {{"speed", "Devices/ConstantDevice/speed", -10000.0, 10000.0},
                                       {"quality", "Devices/ConstantDevice/quality", 0.0, 1.0}};
    Properties configured;
    configured.subProperties("Devices", true)->addSubProperties("ConstantDevice");
    // Both passes end with exactly one device, added by the panel in the first and made from the
    // record in the second, which is why faketrk-0 is expected in either case.
    for (const Properties* record : std::vector<const Properties*>{nullptr, &configured})
    {
        SCOPED_TRACE(record ? "a stream with an instrument" : "an empty stream");
        const std::vector<Row>& rows = record ? constant : oscillating;
        Algorithm* algorithm = makeAlgorithm("Stream.CreateStreamIoFakeTracking", record);
        ASSERT_NE(algorithm, nullptr);
        // Created directly instead of through open(), so the panel is seen before its
        // initialisation. The test owns it here.
        std::unique_ptr<AlgorithmController> built(controllers.create(algorithm));
        auto* panel = dynamic_cast<FakeTrackingStreamController*>(built.get());
        ASSERT_NE(panel, nullptr);
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.box);
            const QList<QDoubleSpinBox*> boxes = panel->findChildren<QDoubleSpinBox*>(row.box);
            // Exactly one match: with two boxes of the same name, a lookup by name could return
            // either.
            ASSERT_EQ(boxes.size(), 1);
            EXPECT_EQ(boxes.front()->property("setting").toString().toStdString(), row.setting);
            EXPECT_EQ(boxes.front()->minimum(), row.min);
            EXPECT_EQ(boxes.front()->maximum(), row.max);
        }
        // The first panel goes before open() makes a second algorithm and panel from the same
        // record, so the two never stand side by side.
        built.reset();

        FakeTrackingStreamController* c = open(record);
        ASSERT_NE(c, nullptr);
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.box);
            const QList<QDoubleSpinBox*> boxes = c->findChildren<QDoubleSpinBox*>(row.box);
            ASSERT_EQ(boxes.size(), 1);
            ASSERT_NE(c->deviceWidget(), nullptr);
            // Together with the count of one, this shows that no box of an editor built before
            // initialisation is still found under the panel.
            EXPECT_TRUE(c->deviceWidget()->isAncestorOf(boxes.front())) << "the editor of the selected instrument";
            EXPECT_EQ(c->deviceWidget()->id(), "faketrk-0");
            EXPECT_EQ(boxes.front()->property("setting").toString().toStdString(), row.setting);
        }
    }
}

TEST_F(FakeTrackingStreamControllerTest, AddGivesEachKindWithItsStartingValues)
{
    FakeTrackingStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeTrackingStream* stream = c->fakeStream();
    struct Row
    {
        const char* action;
        const char* kind;
    };
    // Starts at 1 because the panel has already added faketrk-0 to the empty stream; the loop
    // therefore expects faketrk-1, faketrk-2 and faketrk-3.
    int n = 1;
    // Row is spelled out in the first element to give the braced list its element type; the others
    // are converted to it.
    for (Row row : {Row{"Oscillating", "OscillatingDevice"}, {"Sweep", "SweepDevice"}, {"Constant", "ConstantDevice"}})
    {
        SCOPED_TRACE(row.action);
        add(*c, row.action);
        const std::string id = "faketrk-" + std::to_string(n++);
        EXPECT_EQ(c->instrumentTable()->selectedInstrument(), id);
        ASSERT_NE(c->deviceWidget(), nullptr);
        EXPECT_EQ(c->deviceWidget()->id(), id);
        const std::vector<TrackingInstrument> instruments = stream->instruments();
        // The last instrument is the new one only while the numbers have a single digit, since ids
        // sort as text. Here they end at 3.
        EXPECT_EQ(instruments.back().id.name(), row.kind);
        Properties record;
        // The stream renames the record it fills after the device's kind, so its name tells the
        // kind apart from the instrument's own name.
        stream->configurationDevice(id, record);
        EXPECT_EQ(record.name(), row.kind);
    }
    // The constant device was added last, so its editor is still the one shown after the loop.
    auto* constant = dynamic_cast<ConstantDeviceWidget*>(c->deviceWidget());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->quality->value(), 1.0);

    // The sweep device was the second one added in the loop. The editor has to be fetched again,
    // because selecting another instrument changes which one the panel shows.
    c->instrumentTable()->selectInstrument("faketrk-2");
    auto* sweep = dynamic_cast<SweepDeviceWidget*>(c->deviceWidget());
    ASSERT_NE(sweep, nullptr);
    EXPECT_DOUBLE_EQ(sweep->speedBox()->value(), 0.1);
    EXPECT_DOUBLE_EQ(sweep->translationAmplitude->value(), 2.0);
    EXPECT_DOUBLE_EQ(sweep->angleAmplitude->value(), 22.5);
    EXPECT_DOUBLE_EQ(sweep->baseAngle->value(), 0.0);
    EXPECT_EQ(sweep->baseAngle->suffix(), QString::fromUtf8("º"));
    EXPECT_EQ(sweep->translationAxis->value(), Eigen::Vector3d::UnitY());
}

TEST_F(FakeTrackingStreamControllerTest, EditsReachTheRunningStreamAndSpeedsShowUnclamped)
{
    FakeTrackingStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeTrackingStream* stream = c->fakeStream();
    add(*c, "Sweep");
    auto* sweep = dynamic_cast<SweepDeviceWidget*>(c->deviceWidget());
    ASSERT_NE(sweep, nullptr);
    // Setting the box from code emits its change signal as typing would, and the stream must hold
    // the new value without any further step.
    sweep->baseAngle->setValue(90.0);
    Properties record;
    stream->configurationDevice("faketrk-1", record);
    double base = 0.0;
    ASSERT_TRUE(record.param("baseAngle", base));
    EXPECT_DOUBLE_EQ(base, 90.0);
    // At w = 0 the device stands at its center, turned by the base angle about its rotation axis (x).
    const auto devices = stream->devicesCopy();
    const Eigen::Matrix4d pose = devices.at("faketrk-1")->matrix(0.0);
    const Eigen::Matrix3d turned = Math::rotationMatrix(Eigen::Vector3d::UnitX(), kPi / 2).topLeftCorner<3, 3>();
    const Eigen::Matrix3d rotation = pose.topLeftCorner<3, 3>();
    // Compared with a tolerance because cos(kPi / 2) in doubles is about 6e-17 and not 0.
    EXPECT_TRUE(rotation.isApprox(turned, 1e-12)) << pose;

    // Both speeds lie within the declared -10000 to 10000, so the box must show them unchanged.
    for (double speed : {250.0, -1.0})
    {
        SCOPED_TRACE(speed);
        Properties block;
        block.setParam("speed", speed);
        // Configured while faketrk-1 is selected, so the speed can appear only by being read from
        // the device when faketrk-0 is selected next.
        stream->configureDevice("faketrk-0", block);
        c->instrumentTable()->selectInstrument("faketrk-0");
        auto* editor = dynamic_cast<OscillatingDeviceWidget*>(c->deviceWidget());
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->speedBox()->value(), speed);
        // Edits a different field on purpose: had the editor altered the speed to fit its box and
        // written it back, the stored speed below would no longer be 250 or -1.
        editor->center->setValue({1.0, 2.0, 3.0});
        Properties after;
        stream->configurationDevice("faketrk-0", after);
        double stored = 0.0;
        Eigen::Vector3d center;
        ASSERT_TRUE(after.param("speed", stored));
        ASSERT_TRUE(after.param("center", center));
        EXPECT_EQ(stored, speed);
        EXPECT_EQ(center, Eigen::Vector3d(1.0, 2.0, 3.0));
        // Moves the selection away, so that the next pass again changes the speed of a device that
        // is not being shown.
        c->instrumentTable()->selectInstrument("faketrk-1");
    }
}

TEST_F(FakeTrackingStreamControllerTest, FrequencyBoxStartsTruncatedAndRefreshesOnlyOnTheGuiThread)
{
    Properties record;
    record.setParam("fps", 29.9);
    FakeTrackingStreamController* c = open(&record);
    ASSERT_NE(c, nullptr);
    FakeTrackingStream* stream = c->fakeStream();
    QDoubleSpinBox* box = c->frequencyBox();
    ASSERT_NE(box, nullptr);
    // 29.9 tells truncation from rounding, which would give 30.
    EXPECT_EQ(box->value(), 29.0);
    EXPECT_EQ(fps(*stream), 29.9) << "the stream keeps its rate until the box is changed";

    // The box set to 60: the next steps are 16,666 us apart. The first frame collected may come from a step
    // that read the old rate just before the box changed, and that step set the time of the frame after it.
    box->setValue(60.0);
    EXPECT_EQ(fps(*stream), 60.0);
    {
        // The collector lives in its own block, so it is gone before the rate is changed again
        // below.
        FrameCollector frames(*stream);
        ASSERT_TRUE(frames.waitFor(5));
        std::vector<uint64_t> stamps;
        for (const auto& e : frames.entries())
            stamps.push_back(e.frame->timestampDevice());
        // Five stamps give four steps; starting at 2 skips the one between the first two frames,
        // which may still follow the old rate, and checks the other three.
        for (size_t i = 2; i < 5; ++i)
        {
            const uint64_t step = stamps[i] - stamps[i - 1];
            // Stamps are whole milliseconds of a time kept in microseconds. At 16,666 us a step, a
            // series from 0 reads 0, 16, 33, 49, 66, so the steps alternate between 16 and 17.
            EXPECT_TRUE(step == 16 || step == 17) << step;
        }
    }

    // Set on the GUI thread: shown at once, nothing written back.
    setFps(*stream, 12.5);
    EXPECT_EQ(box->value(), 12.5);
    // If refreshing the box wrote its value back the way an edit does, a truncated 12 could end up
    // in the stream.
    EXPECT_EQ(fps(*stream), 12.5);

    // Set on another thread: the box changes only once the GUI thread runs its events.
    std::thread other([&] { setFps(*stream, 7.5); });
    // After the join the new rate is certainly set, so the old value in the box is due to the GUI
    // thread not having run its events yet, not to a late write.
    other.join();
    EXPECT_EQ(box->value(), 12.5);
    ASSERT_TRUE(eventually([&] { return box->value() == 7.5; }));
    EXPECT_EQ(fps(*stream), 7.5);
}

TEST_F(FakeTrackingStreamControllerTest, SelectionAndRemoval)
{
    FakeTrackingStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeTrackingStream* stream = c->fakeStream();
    // With the panel's own faketrk-0 this makes ten devices with one-digit numbers, so the newest
    // is also the last in text order and gets selected.
    for (int i = 1; i <= 9; ++i)
        add(*c, "Constant");
    ASSERT_EQ(c->instrumentTable()->selectedInstrument(), "faketrk-9");
    // Kept to show later that the failed selection leaves the very same editor in place, not a new
    // one for the same device.
    DeviceWidget* editor = c->deviceWidget();
    {
        // Must exist before the device is added, because the message is logged during that call.
        LogCapture log;
        add(*c, "Constant");  // faketrk-10 sorts before faketrk-9
        EXPECT_EQ(log.count(4, "FakeTrackingStreamController", "Failed to select last instrument"), 1);
    }
    EXPECT_EQ(c->instrumentTable()->selectedInstrument(), "faketrk-9");
    EXPECT_EQ(c->deviceWidget(), editor);

    QPushButton* remove = c->findChild<QPushButton*>("removeButton");
    // Removes the selected faketrk-9, leaving faketrk-0 to faketrk-8 and faketrk-10. The selection
    // goes to the main instrument, not to a neighbour.
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(c->instrumentTable()->selectedInstrument(), "faketrk-0") << "the main instrument";
    EXPECT_EQ(c->deviceWidget()->id(), "faketrk-0");
    // Ten devices are left, one for each click. The loop ends only because every removal selects
    // another instrument for the next click to remove.
    while (!stream->instruments().empty())
        QTest::mouseClick(remove, Qt::LeftButton);
    // An empty id means that nothing is selected.
    EXPECT_EQ(c->instrumentTable()->selectedInstrument(), "");
    EXPECT_EQ(c->deviceWidget(), nullptr);
    EXPECT_FALSE(remove->isEnabled());

    // Added to the stream directly, since the menu offers no such kind; the selection is therefore
    // asked for by hand. The stream is empty, so the number 0 is free again.
    stream->addDevice(std::make_unique<OtherDevice>());
    c->selectLastInstrument();
    EXPECT_EQ(c->instrumentTable()->selectedInstrument(), "faketrk-0");
    EXPECT_EQ(c->deviceWidget(), nullptr) << "no editor for another kind";
    // The button depends on there being a selected instrument, not an editor, so a device of an
    // unknown kind can still be removed.
    EXPECT_TRUE(remove->isEnabled());
}

TEST_F(FakeTrackingStreamControllerTest, TheHostDeletesTheRunningStream)
{
    FakeTrackingStreamController* c = open();
    ASSERT_NE(c, nullptr);
    FakeTrackingStream* stream = c->fakeStream();
    {
        // Two frames prove that the stream is running when it is deleted. The block ends the
        // collector before the stream it refers to goes away.
        FrameCollector frames(*stream);
        ASSERT_TRUE(frames.waitFor(2));
    }
    // From here on the local pointer dangles and must not be used; the panel's own accessor is
    // asked instead and has to give null.
    window.dataWidget().deleteData(DataList{stream});
    EXPECT_EQ(c->fakeStream(), nullptr);
    // The panel outlives its stream for a while, so each of these four calls must cope with having
    // none.
    c->updateGUI();
    c->onStartClicked();
    c->onRemoveClicked();
    c->selectLastInstrument();
    // The panel leaves the window only later, once events run, which is why it could still be
    // called above. It must not be used after this wait.
    ASSERT_TRUE(eventually([&] { return window.controllers().empty(); }));
}

TEST_F(FakeTrackingStreamControllerTest, ANonSimulatedStreamGetsNoPanel)
{
    // Has the algorithm type the panel expects, but its compute() makes no stream, so the panel is
    // given nothing to show.
    class NoStreamAlgorithm : public CreateStreamIoAlgorithm<FakeTrackingStream, true, true>
    {
    public:
        void compute() override { setStatus(1); }
    };
    // Handed to the window directly, because makeAlgorithm() builds by registered name and this
    // class exists only inside the test.
    Algorithm* algorithm = window.addAlgorithm(std::make_unique<NoStreamAlgorithm>());
    LogCapture log;
    auto* c = place<FakeTrackingStreamController>(algorithm);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(log.count(4, "FakeTrackingStreamController", "Input stream must be a FakeTrackingStream"), 1);
    // The panel object itself is still made; what it lacks is its contents, the table and the
    // buttons.
    EXPECT_EQ(c->instrumentTable(), nullptr);
    EXPECT_TRUE(c->findChildren<QPushButton*>().empty());
}

// A device's values beyond the editor's first ranges are shown as they are, and an edit writes back its own field
// only: a value the stream took elsewhere since the editor showed it stays.
TEST_F(FakeTrackingStreamControllerTest, AnEditWritesOnlyItsFieldAndTheEditorShowsTheDeviceAsItIs)
{
    Properties record;
    Properties* block = record.subProperties("Devices", true)->addSubProperties("OscillatingDevice");
    // 250.125 needs three decimals, so a box rounding to two would show another number. The value
    // is exact in binary, which allows the comparison without a tolerance.
    block->setParam("center", Eigen::Vector3d(-5.0, 250.125, 0.5));
    block->setParam("speed", 2.0);
    block->setParam("minimumQuality", 0.75);
    FakeTrackingStreamController* c = open(&record);
    ASSERT_NE(c, nullptr);
    FakeTrackingStream* stream = c->fakeStream();
    ASSERT_EQ(c->instrumentTable()->selectedInstrument(), "faketrk-0") << "the last instrument, selected when bound";
    auto* editor = dynamic_cast<OscillatingDeviceWidget*>(c->deviceWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->center->value(), Eigen::Vector3d(-5.0, 250.125, 0.5));
    EXPECT_EQ(editor->minimumQuality->value(), 0.75);
    // The boxes' ranges are what the stream declares for the kind.
    EXPECT_EQ(editor->minimumQuality->minimum(), 0.0);
    EXPECT_EQ(editor->minimumQuality->maximum(), 1.0);
    EXPECT_EQ(editor->center->component(0)->minimum(), -1e6);
    EXPECT_EQ(editor->minimumQuality->property("setting").toString(), "Devices/OscillatingDevice/minimumQuality");

    // Taken by the stream elsewhere, not yet shown by the editor.
    Properties elsewhere;
    // From here the editor still shows -5, 250.125, 0.5 while the stream holds 7, 8, 9, so the two
    // can be told apart after the next edit.
    elsewhere.setParam("center", Eigen::Vector3d(7.0, 8.0, 9.0));
    stream->configureDevice("faketrk-0", elsewhere);

    editor->speedBox()->setValue(3.5);
    Properties after;
    stream->configurationDevice("faketrk-0", after);
    double speed = 0.0;
    double quality = 0.0;
    Eigen::Vector3d center;
    ASSERT_TRUE(after.param("speed", speed));
    ASSERT_TRUE(after.param("center", center));
    ASSERT_TRUE(after.param("minimumQuality", quality));
    EXPECT_EQ(speed, 3.5);
    EXPECT_EQ(center, Eigen::Vector3d(7.0, 8.0, 9.0)) << "an edit of the speed wrote the center back";
    EXPECT_EQ(quality, 0.75);
}

TEST(DeviceWidget, ConfigureIsQuietAndConfigurationWritesEveryRowInOrder)
{
    struct Row
    {
        // A factory and not a finished widget, so that each editor is built only when the loop
        // reaches its row.
        std::function<DeviceWidget*()> make;
        // Compared as a sequence: a key that is missing, extra or out of place fails the test.
        std::vector<std::string> keys;
    };
    const Row rows[] = {
        {[] { return new OscillatingDeviceWidget(nullptr); }, {"speed", "center", "axis", "minimumQuality"}},
        {[] { return new SweepDeviceWidget(nullptr); },
         {"speed", "center", "rotationAxis", "translationAxis", "translationAmplitude", "angleAmplitude", "baseAngle"}},
        {[] { return new ConstantDeviceWidget(nullptr); }, {"speed", "center", "quality"}},
    };
    for (const Row& row : rows)
    {
        // The editors are made without a parent, so no other widget deletes them and this pointer
        // can own them.
        std::unique_ptr<DeviceWidget> editor(row.make());
        SCOPED_TRACE(editor->findChild<QGroupBox*>()->title().toStdString());
        editor->setId("faketrk-3");
        // Connected before configure(), otherwise a signal sent during it would go unnoticed.
        QSignalSpy changed(editor.get(), &DeviceWidget::deviceChanged);
        Properties record;
        record.setParam("speed", 3.5);
        record.setParam("center", Eigen::Vector3d(1, 2, 3));
        // No editor has a row for this key, so it must not turn up among the keys written below.
        record.setParam("name", std::string("ignored"));
        editor->configure(&record);
        // A null record is accepted and changes nothing: the speed checked afterwards is still
        // 3.5.
        editor->configure(nullptr);
        EXPECT_EQ(changed.count(), 0) << "configure announces nothing";
        EXPECT_EQ(editor->speedBox()->value(), 3.5);

        Properties written;
        editor->configuration(&written);
        editor->configuration(nullptr);
        // Rows the record did not mention, such as "axis" or "quality", are written as well, with
        // the values their boxes hold.
        EXPECT_EQ(written.params(), row.keys);
        Eigen::Vector3d center;
        ASSERT_TRUE(written.param("center", center));
        EXPECT_EQ(center, Eigen::Vector3d(1, 2, 3));

        editor->speedBox()->setValue(4.0);
        // One edit gives one signal. Fatal, because the next line reads the first recorded one,
        // whose argument is the id set above.
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed.at(0).at(0).toString(), "faketrk-3");
    }
}

VELTRANO_CONTROLLER_TEST_MAIN()
