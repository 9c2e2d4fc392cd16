// The stream control widget over scripted streams: the label, spinner and buttons for sets of states, the
// commands through their transitions (held on gates the test releases), refusals, the selection, the record
// command and the quality bars fed by tracking frames from a worker.
#include "GuiTestSupport.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/core/ScriptedStream.h"
#include "tests/core/TestTrackingStream.h"

#include "Stream/gui/GifIcon.h"
#include "Stream/gui/StreamController.h"

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/GlobalSettings.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/view/QualityBarOverlay.h"
#include "Host/gui/widget/DataWidget.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/registry/FactoryRegistry.h"
#include "Host/testing/RunCommand.h"
#include "Host/testing/TestPaths.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/StreamSettings.h"
#include "Stream/video/VideoFileStream.h"

#include <QLabel>
#include <QMovie>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>

#include <thread>

using namespace Veltrano;
using Testing::Gate;
using Testing::ScriptedStream;

namespace
{
    // A stream whose state a test can set directly, without running a command, and which counts
    // its resets. Whether it can pause is fixed at construction, since the button states and the
    // pause tooltip depend on it.
    class ControlStream : public ScriptedStream
    {
    public:
        explicit ControlStream(bool pausing = true) : ScriptedStream("control"), m_pausing(pausing) {}
        bool supportsPausing() const override { return m_pausing; }
        bool reset() override
        {
            ++resets;
            return true;
        }
        // Goes straight to changeState, so no command or script runs. One test calls this from
        // several threads, each with a stream of its own.
        void setState(State s) { changeState(s); }
        // Atomic because the count may be raised on a stream's worker while the test reads it on
        // the GUI thread.
        std::atomic<int> resets{0};

    private:
        const bool m_pausing;
    };

    // Holds the main window and a throwaway settings directory for each test. Tests that don't
    // care when the controller dies use make(), which hands it to the window; tests that check
    // destruction own the controller themselves and call setMainWindow and then init.
    class StreamControllerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The settings location is redirected before window.window() is called, so whatever
            // that call and later steps store goes into the temporary directory and does not carry
            // over into the next test.
            ASSERT_TRUE(settingsDir.isValid());
            GlobalSettings::setLocation(settingsDir.path().toStdString());
            window.window();
        }

        StreamController& make(std::vector<Stream*> streams)
        {
            // The window takes ownership and returns a pointer of a more general type. The
            // downcast holds because the object passed in is a StreamController. The reference
            // returned by make() is borrowed, so a test must not delete it.
            auto* c = static_cast<StreamController*>(
                window.addDataController(std::make_unique<StreamController>(std::move(streams))));
            // init comes after the controller has been handed to the window, matching the order of
            // setMainWindow and init in the tests that own their controller.
            c->init();
            return *c;
        }

        // Finds the button by its Qt object name, so these names are a contract between the widget
        // and the tests. findChild gives null for an unknown name, and the callers use the result
        // without checking it.
        static QToolButton* button(StreamController& c, const char* name) { return c.findChild<QToolButton*>(name); }
        static QString label(StreamController& c) { return c.findChild<QLabel*>("statusLabel")->text(); }
        // isHidden tells whether the button itself was hidden. isVisible would also be false while
        // the window around it is not shown, and most of these tests never show it.
        static bool spinnerShown(StreamController& c) { return !c.findChild<QToolButton*>("spinnerIcon")->isHidden(); }

        // Declared before the window, so it is destroyed after it: the directory is still there
        // while the window shuts down.
        QTemporaryDir settingsDir;
        MainWindowBase window;
    };
}

TEST_F(StreamControllerTest, LabelSpinnerAndButtonsFollowTheStates)
{
    using S = Stream::State;
    // One row of the table: the states of the selected streams and what the widget must show for
    // them. The checked flags and tooltips are compared only when the label is not "multiple", so
    // the mixed rows leave them false or empty.
    struct Case
    {
        const char* name;
        std::vector<S> states;
        bool pausing;
        const char* label;
        bool spinner;
        // pause/resume, start/stop, open/close, record: enabled
        std::array<bool, 4> enabled;
        bool startChecked;
        const char* startTip;
        const char* pauseTip;
        bool openChecked;
        const char* openTip;
    };
    // Equal states give that state as the label, differing ones give "multiple" and disable all
    // four buttons. The spinner is independent of that: Starting with Open turns it on because one
    // stream is in transition, while Running with Paused leaves it off. A closed stream can
    // already be started, and paused streams keep the start button checked although its tooltip
    // says "Start".
    const Case cases[] = {
        {"one closed", {S::Closed}, true, "Closed", false, {false, true, true, true}, false, "Start", "Pause", false, "Open"},
        {"one closed, no pausing", {S::Closed}, false, "Closed", false, {false, true, true, true}, false, "Start",
         "Pausing not supported", false, "Open"},
        {"running and paused", {S::Running, S::Paused}, true, "multiple", false, {false, false, false, false}, false, "",
         "", false, ""},
        {"starting and open", {S::Starting, S::Open}, true, "multiple", true, {false, false, false, false}, false, "", "",
         false, ""},
        {"all paused", {S::Paused, S::Paused}, true, "Paused", false, {true, true, true, true}, true, "Start", "Resume",
         true, "Close"},
        {"all running", {S::Running, S::Running}, true, "Running", false, {true, true, true, true}, true, "Stop", "Pause",
         true, "Close"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ControlStream>> streams;
        std::vector<Stream*> raw;
        for (S s : c.states)
        {
            // The state is set before the controller exists, so the expected display has to come
            // from init reading the current states, not from a change signal.
            streams.push_back(std::make_unique<ControlStream>(c.pausing));
            streams.back()->setState(s);
            raw.push_back(streams.back().get());
        }
        auto controller = std::make_unique<StreamController>(raw);
        controller->setMainWindow(&window);
        controller->init();
        StreamController& ctl = *controller;
        EXPECT_EQ(label(ctl), c.label);
        EXPECT_EQ(spinnerShown(ctl), c.spinner);
        const char* names[] = {"pauseResumeButton", "startStopButton", "openCloseButton", "recordButton"};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(button(ctl, names[i])->isEnabled(), c.enabled[static_cast<size_t>(i)]) << names[i];
        if (std::string(c.label) != "multiple")
        {
            EXPECT_EQ(button(ctl, "startStopButton")->isChecked(), c.startChecked);
            EXPECT_EQ(button(ctl, "startStopButton")->toolTip(), c.startTip);
            EXPECT_EQ(button(ctl, "pauseResumeButton")->toolTip(), c.pauseTip);
            EXPECT_EQ(button(ctl, "openCloseButton")->isChecked(), c.openChecked);
            EXPECT_EQ(button(ctl, "openCloseButton")->toolTip(), c.openTip);
        }
        // The controller goes before the streams of this row, to which it holds raw pointers.
        controller.reset();
    }

    // None selected: empty label, hidden spinner, all disabled; the commands do nothing.
    StreamController& none = make({});
    EXPECT_EQ(label(none), "");
    EXPECT_FALSE(spinnerShown(none));
    for (const char* n : {"pauseResumeButton", "startStopButton", "openCloseButton", "recordButton"})
        EXPECT_FALSE(button(none, n)->isEnabled());
    none.onStartStop();
    none.onPauseResume();
    none.onOpenClose();
}

TEST_F(StreamControllerTest, DisabledPauseIconIsGrey)
{
    ControlStream stream;
    StreamController& c = make({&stream});
    const QIcon icon = button(c, "pauseResumeButton")->icon();
    // Asks for the disabled rendering explicitly, so the result does not depend on the button's
    // current state. ARGB32 stores colours not multiplied by alpha, which lets the grey be
    // compared directly.
    const QImage image = icon.pixmap(32, 32, QIcon::Disabled, QIcon::Off).toImage().convertToFormat(QImage::Format_ARGB32);
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
        {
            const QColor px = image.pixelColor(x, y);
            // Partly transparent pixels, such as smoothed edges, are left out because their stored
            // colour can be off by rounding. Only solid ones must match the grey exactly.
            if (px.alpha() != 255)
                continue;
            ++opaque;
            EXPECT_EQ(px.rgb(), QColor(96, 96, 96).rgb());
        }
    // Without this an empty or fully transparent icon would pass, as the loop would have compared
    // nothing.
    EXPECT_GT(opaque, 0);
}

TEST_F(StreamControllerTest, StartAndStopGoThroughTheirTransitions)
{
    ControlStream stream;
    window.dataModel();  // the stream stays the test's
    StreamController& c = make({&stream});
    // The minimum width is compared again after all the transitions: the label must not change its
    // minimum with the text it shows, or the buttons beside it would shift.
    const int minimum = c.findChild<QLabel*>("statusLabel")->minimumWidth();
    EXPECT_GT(minimum, 0);

    // Clicks one button and checks both halves of the command. The scripted implementation blocks
    // on the gate, so the transitional label and the spinner stay up long enough to be seen;
    // releasing the gate lets the command finish and the final label appear.
    auto runThrough = [&](const char* buttonName, const char* impl, const char* transitional, const char* final) {
        Gate gate;
        stream.setScript(impl, [&] {
            gate.arriveAndWait();
            return true;
        });
        button(c, buttonName)->click();
        // The click must return while the command is still held. If the command ran on the GUI
        // thread, it would block in the gate and this line would not be reached.
        ASSERT_TRUE(gate.waitArrived());
        EXPECT_TRUE(GuiTest::eventually([&] { return label(c) == transitional && spinnerShown(c); })) << transitional;
        gate.release();
        EXPECT_TRUE(GuiTest::eventually([&] { return label(c) == final && !spinnerShown(c); })) << final;
        // The held script refers to the local gate, so it is replaced before the gate goes out of
        // scope. By then the final state has been seen, which means the script has already
        // returned.
        stream.setScript(impl, [] { return true; });
    };
    // The order matters, as each command starts from the state the one before left. Two buttons
    // serve two commands each: the start button starts and later stops, the pause button pauses
    // and then resumes.
    runThrough("openCloseButton", "open", "Opening", "Open");
    runThrough("startStopButton", "start", "Starting", "Running");
    runThrough("pauseResumeButton", "pause", "Pausing", "Paused");
    runThrough("pauseResumeButton", "resume", "Resuming", "Running");
    runThrough("startStopButton", "stop", "Stopping", "Open");
    // Counted over all five commands: the whole round from opening to stopping resets the stream
    // exactly once.
    EXPECT_EQ(stream.resets.load(), 1);
    EXPECT_EQ(c.findChild<QLabel*>("statusLabel")->minimumWidth(), minimum);
}

TEST_F(StreamControllerTest, RefusalsLogVerbatimAndChangeNothing)
{
    ControlStream a;
    ControlStream b;
    // One stream in transition is enough to refuse a command for the whole selection, so b, which
    // could be started on its own, must stay Open too.
    a.setState(Stream::Starting);
    b.setState(Stream::Open);
    StreamController& c = make({&a, &b});
    // Installed before the commands, so that each refusal below is captured. The counts of exactly
    // 1 also show that the message is logged once per command and not once per stream.
    LogCapture log;
    c.onStartStop();
    c.onPauseResume();
    c.onOpenClose();
    EXPECT_EQ(log.count(4, "", "Can't start/stop stream during a state transition"), 1);
    EXPECT_EQ(log.count(4, "", "Can't pause/resume stream during a state transition"), 1);
    EXPECT_EQ(log.count(4, "", "Can't open/close stream during a state transition"), 1);
    EXPECT_EQ(a.currentState(), Stream::Starting);
    EXPECT_EQ(b.currentState(), Stream::Open);

    // Running + Open, invoked although the buttons are disabled.
    ControlStream running;
    ControlStream open;
    // These streams are brought up through the real commands, because the steps below run start
    // and close on them and expect the streams to get there by themselves.
    ASSERT_TRUE(Testing::isReady(running.openAsync()));
    ASSERT_TRUE(Testing::isReady(running.startAsync()));
    ASSERT_TRUE(Testing::isReady(open.openAsync()));
    StreamController& d = make({&running, &open});
    // Pausing needs every selected stream to be running or paused. The open one breaks that, so
    // the running one is not paused either.
    d.onPauseResume();
    EXPECT_EQ(log.count(4, "", "Can't pause/resume a stream which is not running or paused"), 1);
    // With Running and Open selected, the command starts what is not running yet and does not stop
    // the rest: open becomes Running and the other stays Running.
    d.onStartStop();
    EXPECT_TRUE(GuiTest::eventually([&] { return open.currentState() == Stream::Running; }));
    EXPECT_EQ(running.currentState(), Stream::Running);
    // Both are running now, so the same command closes both, without a stop having been asked for
    // first.
    d.onOpenClose();
    EXPECT_TRUE(GuiTest::eventually(
        [&] { return open.currentState() == Stream::Closed && running.currentState() == Stream::Closed; }));
}

// A stream that existed before the controller and is selected later refreshes the widget (once).
TEST_F(StreamControllerTest, StreamSelectedLaterRefreshesTheWidget)
{
    ControlStream a;
    ControlStream b;
    StreamController& c = make({&a});
    window.selectData(DataList{&b});
    // Taken after b was selected for the first time. Selecting it again must leave the number as
    // it is; otherwise each reselection would add another handler for the same signal.
    const size_t connections = c.numConnections();
    window.selectData(DataList{&b});
    EXPECT_EQ(c.numConnections(), connections);

    ASSERT_TRUE(Testing::isReady(b.openAsync()));
    Gate gate;
    b.setScript("start", [&] {
        gate.arriveAndWait();
        return true;
    });
    // The controller was built with a alone, so this click reaches b only if the selection
    // replaced the controller's streams.
    button(c, "startStopButton")->click();
    ASSERT_TRUE(gate.waitArrived());
    EXPECT_TRUE(GuiTest::eventually([&] { return label(c) == "Starting"; }));
    gate.release();
    EXPECT_TRUE(GuiTest::eventually([&] { return label(c) == "Running"; }));
    // Closed here, while the derived stream still exists, so its worker never calls into a half-destroyed one.
    EXPECT_TRUE(Testing::isReady(b.closeAsync()));
}

TEST_F(StreamControllerTest, StreamAddedToTheModelRefreshesTheWidget)
{
    ControlStream a;
    a.setState(Stream::Open);
    StreamController& c = make({&a});
    auto owned = std::make_unique<ControlStream>();
    // The pointer is taken before the move, since the data model owns the stream afterwards and
    // the test still has to change its state.
    ControlStream* added = owned.get();
    window.dataModel().add(std::move(owned));
    // Read after the stream was added, so a repaint caused by the adding itself is not mistaken
    // for the one the state change must cause.
    const int repaints = window.dataWidget().repaintCount();
    added->setState(Stream::Running);
    EXPECT_TRUE(GuiTest::eventually([&] { return window.dataWidget().repaintCount() > repaints; }));
    // The added stream is in the model but not selected: its change repaints the data widget,
    // while the label goes on showing the state of a.
    EXPECT_EQ(label(c), "Open");
}

TEST_F(StreamControllerTest, PageStepIsTenAndStaysTenAfterDestruction)
{
    ControlStream a;
    {
        auto c = std::make_unique<StreamController>(std::vector<Stream*>{&a});
        c->setMainWindow(&window);
        c->init();
        EXPECT_EQ(window.selectionScrollBar()->pageStep(), 10);
        // Sets a different value on purpose. The 10 found after the scope ends must then have been
        // written by the controller's destruction and cannot be left over from init.
        window.selectionScrollBar()->setPageStep(3);
    }
    EXPECT_EQ(window.selectionScrollBar()->pageStep(), 10);
}

// One second of frames per page when exactly one video file stream is selected: 29.97 frames per second give 30.
TEST_F(StreamControllerTest, PageStepIsOneSecondOfASingleVideoFile)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/ntsc.mkv";
    QProcess ffmpeg;
    // Makes a five-frame clip at 30000/1001, about 29.97 frames per second. The rate is
    // deliberately not a whole number: rounding gives a page of 30 frames, where cutting off the
    // fraction would give 29.
    ffmpeg.start(VELTRANO_FFMPEG, {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=64x48:rate=30000/1001", "-frames:v", "5", "-c:v", "mpeg4", path});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0);

    VideoFileStream file;
    ControlStream other;
    {
        auto c = std::make_unique<StreamController>(std::vector<Stream*>{&file});
        c->setMainWindow(&window);
        c->init();
        EXPECT_EQ(window.selectionScrollBar()->pageStep(), 10) << "a stream not opened yet has no frame rate";
    }
    file.setFilename(path.toStdString());
    ASSERT_TRUE(file.openAsync().wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    ASSERT_EQ(file.currentState(), Stream::Open);
    {
        auto c = std::make_unique<StreamController>(std::vector<Stream*>{&file});
        c->setMainWindow(&window);
        c->init();
        EXPECT_EQ(window.selectionScrollBar()->pageStep(), 30);
        // The selection slot is called directly, without going through the window. Going from one
        // stream to two and back shows that the page step is worked out anew for each selection
        // and that the 30 does not stick.
        c->onSelectedDataChanged(DataList(std::vector<Data*>{&file, &other}));
        EXPECT_EQ(window.selectionScrollBar()->pageStep(), 10) << "two streams";
        c->onSelectedDataChanged(DataList(std::vector<Data*>{&file}));
        EXPECT_EQ(window.selectionScrollBar()->pageStep(), 30);
    }
    // The controller was destroyed while its page step was 30, so the return to 10 is its own
    // doing here as well.
    EXPECT_EQ(window.selectionScrollBar()->pageStep(), 10);
    EXPECT_TRUE(file.closeAsync().wait_for(std::chrono::seconds(30)) == std::future_status::ready);
}

TEST_F(StreamControllerTest, FourWorkersChangingStatesEndWithTheCommonState)
{
    std::vector<std::unique_ptr<ControlStream>> streams;
    std::vector<Stream*> raw;
    for (int i = 0; i < 4; ++i)
    {
        streams.push_back(std::make_unique<ControlStream>());
        raw.push_back(streams.back().get());
    }
    StreamController& c = make(raw);
    std::vector<std::thread> workers;
    // Each worker makes 1000 changes: even steps set Open, odd ones Starting. The last, 999, is
    // odd, so each stream goes from Starting to Paused, and a missed final update would leave the
    // spinner turning or a wrong label.
    for (auto& s : streams)
        workers.emplace_back([stream = s.get()] {
            for (int i = 0; i < 1000; ++i)
                stream->setState(i % 2 ? Stream::Starting : Stream::Open);
            stream->setState(Stream::Paused);
        });
    // After the joins all four streams are Paused for good. The wait that follows only gives the
    // GUI thread time to work off the updates still queued.
    for (auto& w : workers)
        w.join();
    EXPECT_TRUE(GuiTest::eventually([&] { return label(c) == "Paused" && !spinnerShown(c); }));
}

namespace
{
    // Stands in for a recording algorithm: it does no work and keeps the data it was created with,
    // so a test can check what the record command passed on.
    class Recorder : public Algorithm
    {
    public:
        explicit Recorder(DataList data) : seen(std::move(data)) {}
        void compute() override {}
        DataList seen;
    };

    // The tag only makes distinct types. A dynamic_cast to RecorderOf<1> or RecorderOf<2> then
    // tells which of the two registered recorders was created.
    template <int Tag>
    class RecorderOf : public Recorder
    {
    public:
        using Recorder::Recorder;
        // Accepts whatever list it is given. A null out asks only whether the data would fit;
        // otherwise the caller receives a newly allocated recorder and has to take it over.
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            if (out)
                *out = new RecorderOf(data);
            return true;
        }
    };

    class RecorderFactory : public AlgorithmFactory
    {
    public:
        RecorderFactory(const std::string& name, const std::string& id) : AlgorithmFactory(name)
        {
            // The factory name chooses the type: "Quendrix" registers RecorderOf<1>, the sweep
            // recorder of these tests, and any other name, here "Stream", registers RecorderOf<2>,
            // the stream recorder.
            if (name == "Quendrix")
                registerAlgorithm<RecorderOf<1>>(id, "Recorder", {}, std::nullopt);
            else
                registerAlgorithm<RecorderOf<2>>(id, "Recorder", {}, std::nullopt);
        }
    };

    // Ultrasound in modality, with a kind chosen by the test. With a volume, only the kind keeps
    // it from being a case for the sweep recorder.
    class UltrasoundStream : public ScriptedStream
    {
    public:
        explicit UltrasoundStream(Data::Kind kind) : m_kind(kind) {}
        Data::Kind kind() const override { return m_kind; }
        Data::Modality modality() const override { return Data::MODALITY_ULTRASOUND; }

    private:
        Data::Kind m_kind;
    };
}

// A volume (and anything but a 2D ultrasound image stream) goes straight to the stream recorder; without one
// the error is logged.
TEST_F(StreamControllerTest, RecordFallsBackToTheStreamRecorderAndLogsWithoutOne)
{
    ControlStream tracking;
    UltrasoundStream volume(Data::KIND_VOLUME);
    LogCapture log;
    {
        StreamController& c = make({&tracking, &volume});
        c.onRecord();
        EXPECT_EQ(log.count(4, "", "Could not create stream recording algorithm!"), 1);
    }
    auto factory = std::make_unique<RecorderFactory>("Stream", "StreamRecorder");
    // The registry takes over the factory, so its address is kept to unregister it at the end. The
    // registry is shared by the whole process, and a factory left in it would change the outcome
    // of other tests.
    const AlgorithmFactory* registered = factory.get();
    FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
    const size_t before = window.algorithms().size();
    StreamController& c = make({&tracking, &volume});
    c.onRecord();
    ASSERT_EQ(window.algorithms().size(), before + 1);
    auto* made = dynamic_cast<RecorderOf<2>*>(window.algorithms().back().get());
    ASSERT_NE(made, nullptr);
    // The recorder gets both streams in the order of the selection, not just the ultrasound one.
    EXPECT_EQ(made->seen.items(), (std::vector<Data*>{&tracking, &volume}));
    FactoryRegistry::get().removeAlgorithmFactory(registered);
}

// A selected 2D ultrasound image stream asks for the sweep recorder first; without it (or when it cannot be
// created) the stream recorder gets the whole selection.
TEST_F(StreamControllerTest, RecordPrefersTheSweepRecorderForA2dUltrasoundImageStream)
{
    // A 2D image stream, as the sweep recorder needs it.
    class UltrasoundImageStream : public Testing::ScriptedImageStream
    {
    public:
        Data::Modality modality() const override { return Data::MODALITY_ULTRASOUND; }
    };
    // The tracking stream is selected along with the image stream to show that a mixed selection
    // still counts as a case for the sweep recorder and that both streams reach it.
    ControlStream tracking;
    UltrasoundImageStream image;
    ASSERT_EQ(image.kind(), Data::KIND_IMAGE);
    auto streamFactory = std::make_unique<RecorderFactory>("Stream", "StreamRecorder");
    const AlgorithmFactory* streamRecorder = streamFactory.get();
    FactoryRegistry::get().addAlgorithmFactory(std::move(streamFactory));

    StreamController& c = make({&image, &tracking});
    c.onRecord();
    auto* fallback = dynamic_cast<RecorderOf<2>*>(window.algorithms().back().get());
    ASSERT_NE(fallback, nullptr) << "no sweep recorder registered";
    EXPECT_EQ(fallback->seen.items(), (std::vector<Data*>{&image, &tracking}));

    // The stream recorder stays registered, so both are now available and the choice between them
    // is a matter of preference. The same controller is used again, which means the factories are
    // looked up at each command.
    auto sweepFactory = std::make_unique<RecorderFactory>("Quendrix", "USSweepRecorder");
    const AlgorithmFactory* sweepRecorder = sweepFactory.get();
    FactoryRegistry::get().addAlgorithmFactory(std::move(sweepFactory));
    const size_t before = window.algorithms().size();
    c.onRecord();
    ASSERT_EQ(window.algorithms().size(), before + 1) << "one recorder, not both";
    auto* sweep = dynamic_cast<RecorderOf<1>*>(window.algorithms().back().get());
    ASSERT_NE(sweep, nullptr);
    EXPECT_EQ(sweep->seen.items(), (std::vector<Data*>{&image, &tracking}));
    FactoryRegistry::get().removeAlgorithmFactory(sweepRecorder);
    FactoryRegistry::get().removeAlgorithmFactory(streamRecorder);
}

// ---- quality bars --------------------------------------------------------------------------------------

namespace
{
    // A tracking stream that can be paused. Both implementations just succeed, so pauseAsync ends
    // in Paused without any scripting.
    class PausingTrackingStream : public Testing::TestTrackingStream
    {
    public:
        // Closed here, while the worker may still call this class's overrides.
        ~PausingTrackingStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }
        bool supportsPausing() const override { return true; }

    protected:
        bool pauseImpl() override { return true; }
        bool resumeImpl() override { return true; }
    };

    // Two instruments "<prefix>1" and "<prefix>2"; the second inactive when asked.
    void addTwo(Testing::TestTrackingStream& stream, const std::string& prefix, bool secondActive)
    {
        // The ID and the name are the same text, so the labels can be traced back to the
        // instruments. A change to the store yields signals that are sent only through
        // emitSignals; without that call listeners would not hear of the new instrument.
        stream.emitSignals(stream.store().create(TrackerID(prefix + "1", "", prefix + "1"), true));
        stream.emitSignals(stream.store().create(TrackerID(prefix + "2", "", prefix + "2"), secondActive));
    }

    // Emits one frame of the stream from another thread, stamped with the arrival time given.
    void sendFrame(Testing::TestTrackingStream& stream, uint64_t arrivalMs)
    {
        std::thread worker([&] {
            std::shared_ptr<TrackingStreamData> frame = stream.createTrackingStreamData();
            frame->setTimestampArrival(arrivalMs);
            stream.signalStreamData.emitSignal(std::shared_ptr<const StreamData>(frame));
        });
        // After the join the signal has been emitted, but the GUI thread may still have to handle
        // it. Callers therefore wait for the bars with eventually.
        worker.join();
    }

    // Wall-clock time in milliseconds since the epoch, the form of arrival stamp against which a
    // frame counts as fresh or too old.
    uint64_t nowMs()
    {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    }
}

// Two streams of two instruments fill bars 0 to 3; an inactive instrument, a stream past the inactivity
// timeout and a paused stream show inactive bars, an arrival stamp of 0 counts as fresh; modes 1 and 2 bump
// the count once for four bars, mode 3 refreshes nothing.
TEST_F(StreamControllerTest, QualityBarsActivityAndRenderModes)
{
    {
        // Stored before the controller is made; the check of streamInactivityTimeout below
        // confirms that the controller picked the value up. The short timeout lets a stream go
        // stale within the test.
        StreamSettings settings;
        settings.streamInactivityTimeout = 200;
    }
    PausingTrackingStream a;
    PausingTrackingStream b;
    addTwo(a, "a", false);
    addTwo(b, "b", true);
    for (Stream* s : {static_cast<Stream*>(&a), static_cast<Stream*>(&b)})
    {
        ASSERT_TRUE(Testing::isReady(s->openAsync()));
        ASSERT_TRUE(Testing::isReady(s->startAsync()));
    }
    StreamController& c = make({&a, &b});
    EXPECT_EQ(c.streamInactivityTimeout(), 200);
    const std::vector<GUI::QualityBarOverlay*> bars = c.allTrackingQualityOverlays();
    ASSERT_FALSE(bars.empty());
    const GlScalarBarOverlay& scalar = bars[0]->scalarBar();

    sendFrame(a, nowMs());
    sendFrame(b, 0);
    ASSERT_TRUE(GuiTest::eventually([&] { return scalar.numBars() == 4; }));
    // The count of four can be reached before both frames have been handled. This works off what
    // is still queued, so the flags read next belong to both.
    QCoreApplication::processEvents();
    auto activity = [&] {
        std::vector<bool> out;
        for (int i = 0; i < scalar.numBars(); ++i)
            out.push_back(scalar.bar(i).active);
        return out;
    };
    std::vector<std::string> labels;
    for (int i = 0; i < 4; ++i)
        labels.push_back(scalar.bar(i).label);
    // "(M):" marks the main instrument, and each stream has its own: a1 and b1, the first ones
    // created, since the test never sets a main instrument here.
    EXPECT_EQ(labels, (std::vector<std::string>{"(M):a1", "a2", "(M):b1", "b2"}));
    EXPECT_EQ(activity(), (std::vector<bool>{true, false, true, true}));

    // Past the timeout the first stream goes inactive; the stream stamped 0 stays fresh.
    ASSERT_TRUE(GuiTest::eventually([&] {
        c.updateQualityOverlay();
        return !scalar.bar(0).active;
    }));
    EXPECT_EQ(activity(), (std::vector<bool>{false, false, true, true}));
    // The frame stamped 0 did not age in the step before, so only the pause can turn the bars of b
    // inactive now.
    ASSERT_TRUE(Testing::isReady(b.pauseAsync()));
    ASSERT_EQ(b.currentState(), Stream::Paused);
    c.updateQualityOverlay();
    EXPECT_EQ(activity(), (std::vector<bool>{false, false, false, false})) << "paused: inactive at once";

    struct Row
    {
        int mode;
        bool bothSelected;
        std::vector<int> counts;  // the counts one refresh sets, in order
    };
    // With both streams the count grows as each adds its two bars, 2 and then 4, and is then
    // bumped to 5 and back to 4. A single stream with two bars sets 2 and gets no bump. In mode 3
    // the count is not set at all.
    const Row rows[] = {
        {1, true, {2, 4, 5, 4}},
        {2, true, {2, 4, 5, 4}},
        {1, false, {2}},
        {2, false, {2}},
        {3, true, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << (row.bothSelected ? ", both" : ", one"));
        window.selectData(row.bothSelected ? DataList{&a, &b} : DataList{&a});
        c.setTrackingQualityBarVisibilityMode(row.mode);
        // Changing the selection and the mode may leave refreshes queued. They are worked off
        // before the calls are counted, so the numbers below come from one explicit refresh.
        QCoreApplication::processEvents();
        for (GUI::QualityBarOverlay* bar : bars)
        {
            const uint64_t before = bar->scalarBar().numBarsCalls();
            c.updateQualityOverlay();
            const size_t calls = static_cast<size_t>(bar->scalarBar().numBarsCalls() - before);
            const std::vector<int> after = bar->scalarBar().numBarsHistory();
            // The history must be at least as long as the number of new calls, or the iterator
            // below would point before its start. With 4 calls its last four entries are compared;
            // with 0 the range is empty, as mode 3 expects.
            ASSERT_LE(calls, after.size());
            EXPECT_EQ(std::vector<int>(after.end() - static_cast<long>(calls), after.end()), row.counts);
        }
    }
}


TEST_F(StreamControllerTest, QualityBarsShowEachInstrumentOfTheSelectedTrackingStream)
{
    Testing::TestTrackingStream stream;
    // Names differ from IDs here ("nA" for "A"), so the labels checked below prove that the bars
    // show the name and not the ID.
    for (const char* id : {"A", "B", "C"})
        stream.emitSignals(stream.store().create(TrackerID(id, "", std::string("n") + id), true));
    // A was created first and would be the main instrument by default. Moving the mark to B shows
    // that the label follows the store and not the order of creation.
    stream.emitSignals(stream.store().setMainById("B"));
    stream.emitSignals(stream.store().modify("C", [](const std::string&, TrackingInstrument& t) { t.quality = 0.25; }));
    ASSERT_TRUE(Testing::isReady(stream.openAsync()));
    ASSERT_TRUE(Testing::isReady(stream.startAsync()));
    StreamController& c = make({&stream});
    const std::vector<GUI::QualityBarOverlay*> bars = c.allTrackingQualityOverlays();
    ASSERT_EQ(bars.size(), 2u);  // one 2D, one 3D view
    for (auto* bar : bars)
        EXPECT_TRUE(bar->isVisible());

    std::thread worker([&] {
        stream.signalStreamData.emitSignal(std::shared_ptr<const StreamData>(stream.createTrackingStreamData()));
    });
    worker.join();
    // Only the first overlay is polled, yet both are checked straight afterwards: one refresh has
    // to fill the bars of the 2D and the 3D view together.
    ASSERT_TRUE(GuiTest::eventually([&] { return bars[0]->scalarBar().numBars() == 3; }));
    for (auto* bar : bars)
    {
        const GlScalarBarOverlay& s = bar->scalarBar();
        ASSERT_EQ(s.numBars(), 3);
        EXPECT_EQ(s.bar(0).label, "nA");
        EXPECT_EQ(s.bar(1).label, "(M):nB");
        EXPECT_EQ(s.bar(2).label, "nC");
        EXPECT_DOUBLE_EQ(s.bar(2).value, 0.25);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(s.bar(i).active);
    }

    // An image-only selection hides the bars; tear-down removes them.
    ControlStream image;
    window.selectData(DataList{&image});
    for (auto* bar : bars)
        EXPECT_FALSE(bar->isVisible());
}

namespace
{
    // A bar as a grabbed view shows it: adjacent columns whose pixels of one colour reach down to the common
    // bottom line of the bars (labels, drawn above the bars, never do).
    struct DrawnBar
    {
        int left;
        int width;
        int height;
        QRgb colour;
    };

    // The exact colours by which bars are recognised in a grabbed image. They have to match what
    // the overlay draws: with another shade there the search would find no bars.
    const QRgb kActive = QColor(0, 200, 0).rgb();
    const QRgb kInactive = QColor(128, 128, 128).rgb();

    // Left to right.
    std::vector<DrawnBar> drawnBars(const QImage& image)
    {
        // The alpha byte is forced to 255 because QColor::rgb() contains it as well, while a
        // grabbed image need not have it set.
        auto isBar = [&](int x, int y) {
            const QRgb px = image.pixel(x, y) | 0xff000000u;
            return px == kActive || px == kInactive;
        };
        int bottom = -1;
        // Searches upwards from the last row and stops at the first pixel in a bar colour. That
        // row is taken as the common bottom line of all bars.
        for (int y = image.height() - 1; y >= 0 && bottom < 0; --y)
            for (int x = 0; x < image.width() && bottom < 0; ++x)
                if (isBar(x, y))
                    bottom = y;
        std::vector<DrawnBar> bars;
        // No bar colour anywhere gives an empty list, which is what the tear-down test expects of
        // views without bars.
        if (bottom < 0)
            return bars;
        for (int x = 0; x < image.width(); ++x)
        {
            if (!isBar(x, bottom))
                continue;
            const QRgb colour = image.pixel(x, bottom) | 0xff000000u;
            int height = 0;
            // Counts upwards from the bottom line as long as the colour stays the same, and stops
            // at the top edge of the image at the latest.
            while (bottom - height >= 0 && (image.pixel(x, bottom - height) | 0xff000000u) == colour)
                ++height;
            DrawnBar* last = bars.empty() ? nullptr : &bars.back();
            // A column joins the previous bar only if it is directly next to it and of the same
            // colour. Green columns 10 to 12, a gap at 13 and grey at 14 give two bars: left 10
            // with width 3, and left 14 with width 1. Touching bars of one colour would merge, so
            // the bars must be drawn with gaps.
            if (last && last->colour == colour && last->left + last->width == x)
            {
                ++last->width;
                last->height = std::max(last->height, height);
            }
            else
                bars.push_back({x, 1, height, colour});
        }
        return bars;
    }

    // One instrument per row, its ID and name alike.
    struct Instrument
    {
        const char* name;
        double quality;
        bool active;
    };

    void addInstruments(Testing::TestTrackingStream& stream, std::initializer_list<Instrument> instruments)
    {
        for (const Instrument& i : instruments)
        {
            // Creating an instrument sets its ID, name and activity but not its quality, so that
            // follows as a second change, addressed by the ID.
            stream.emitSignals(stream.store().create(TrackerID(i.name, "", i.name), i.active));
            stream.emitSignals(stream.store().modify(
                i.name, [q = i.quality](const std::string&, TrackingInstrument& t) { t.quality = q; }));
        }
    }
}

// The bars as the views draw them: heights in proportion to the qualities, an inactive instrument's bar grey.
TEST_F(StreamControllerTest, GrabbedViewsShowBarHeightsInProportionAndInactiveBarsGrey)
{
    Testing::TestTrackingStream stream;
    // D is inactive but has a quality of its own, 0.75: its bar must turn grey and still keep its
    // height.
    addInstruments(stream, {{"A", 1.0, true}, {"B", 0.5, true}, {"C", 0.25, true}, {"D", 0.75, false}});
    ASSERT_TRUE(Testing::isReady(stream.openAsync()));
    ASSERT_TRUE(Testing::isReady(stream.startAsync()));
    StreamController& c = make({&stream});
    window.window()->resize(680, 280);
    window.window()->show();
    sendFrame(stream, nowMs());
    const std::vector<GUI::QualityBarOverlay*> overlays = c.allTrackingQualityOverlays();
    ASSERT_EQ(overlays.size(), 2u);
    ASSERT_TRUE(GuiTest::eventually([&] { return overlays[0]->scalarBar().numBars() == 4; }));

    const double qualities[] = {1.0, 0.5, 0.25, 0.75};
    const QRgb colours[] = {kActive, kActive, kActive, kInactive};
    for (GUI::View* view : {static_cast<GUI::View*>(window.display()->view2D(0)),
                            static_cast<GUI::View*>(window.display()->view3D(0))})
    {
        SCOPED_TRACE(view == window.display()->view2D(0) ? "2D view" : "3D view");
        const std::vector<DrawnBar> bars = drawnBars(view->grab().toImage());
        ASSERT_EQ(bars.size(), 4u);
        // A has quality 1.0, so its bar is the scale for the others. At a full height of 100
        // pixels the tolerance is 0.01, and the bar of B may be 49 to 51 pixels high.
        const double full = bars[0].height;
        ASSERT_GT(full, 20.0) << "too small to compare";
        for (size_t i = 0; i < 4; ++i)
        {
            // Compared as colour names, so that a failure prints something readable like "#00c800"
            // in place of a bare number.
            EXPECT_EQ(QColor(bars[i].colour).name().toStdString(), QColor(colours[i]).name().toStdString())
                << "bar " << i;
            EXPECT_EQ(bars[i].width, bars[0].width) << "bar " << i;
            // Within a pixel of the rounding.
            EXPECT_NEAR(bars[i].height / full, qualities[i], 1.0 / full) << "bar " << i;
        }
    }
}

// Tear-down takes the first quality bar out of every view (also one the controller found there rather than
// made) and shows the pixel-information overlays again; the views then draw no bars.
TEST_F(StreamControllerTest, TearDownRemovesTheBarsAndShowsPixelInformationAgain)
{
    Testing::TestTrackingStream stream;
    addInstruments(stream, {{"A", 1.0, true}, {"B", 0.5, true}});
    ASSERT_TRUE(Testing::isReady(stream.openAsync()));
    ASSERT_TRUE(Testing::isReady(stream.startAsync()));
    GUI::View* views[] = {window.display()->view2D(0), window.display()->view3D(0)};
    std::vector<GUI::ViewOverlay*> pixelInfo;
    for (GUI::View* view : views)
        for (int i = 0; i < 2; ++i)
        {
            // Two pixel-information overlays in each view, hidden from the start. Finding them
            // visible at the end therefore shows that the tear-down turned them on.
            pixelInfo.push_back(view->addOverlay(std::make_unique<GUI::PixelInfoOverlay>(), 1, i));
            pixelInfo.back()->setVisible(false);
        }
    // Put into the 3D view before the controller exists. The controller has to adopt it and not
    // add a second one, which is checked below through the pointer and the count of one per view.
    GUI::ViewOverlay* found = views[1]->addOverlay(std::make_unique<GUI::QualityBarOverlay>(), 0, 0);
    window.window()->resize(680, 280);
    window.window()->show();

    // Counts the quality bars in a view by their dynamic type; each comparison adds 0 or 1.
    auto quality = [](GUI::View* view) {
        int n = 0;
        for (GUI::ViewOverlay* overlay : view->overlays())
            n += dynamic_cast<GUI::QualityBarOverlay*>(overlay) != nullptr;
        return n;
    };
    {
        // Owned in a scope of its own, so the controller is torn down while the window and its
        // views live on and can be examined.
        auto controller = std::make_unique<StreamController>(std::vector<Stream*>{&stream});
        controller->setMainWindow(&window);
        controller->init();
        const std::vector<GUI::QualityBarOverlay*> overlays = controller->allTrackingQualityOverlays();
        ASSERT_EQ(overlays.size(), 2u);
        EXPECT_EQ(overlays[1], found);
        sendFrame(stream, nowMs());
        ASSERT_TRUE(GuiTest::eventually([&] { return overlays[0]->scalarBar().numBars() == 2; }));
        for (GUI::View* view : views)
        {
            EXPECT_EQ(quality(view), 1);
            EXPECT_EQ(drawnBars(view->grab().toImage()).size(), 2u);
        }
    }
    for (GUI::View* view : views)
    {
        // Zero also for the 3D view, whose bar the test itself had added: the controller removes
        // an adopted bar like one it made.
        EXPECT_EQ(quality(view), 0);
        EXPECT_TRUE(drawnBars(view->grab().toImage()).empty());
    }
    for (GUI::ViewOverlay* overlay : pixelInfo)
        EXPECT_TRUE(overlay->isVisible());
}

// The main instrument changes on a worker while another worker sends frames and the GUI thread refreshes the
// bars and now and then reselects the stream: the main-instrument map is written on both threads and read by
// the refreshes. A change made after the storm is the one the bars show.
TEST_F(StreamControllerTest, MainInstrumentChangesFromAWorkerDuringRefreshes)
{
    Testing::TestTrackingStream stream;
    addInstruments(stream, {{"A", 1.0, true}, {"B", 0.5, true}, {"C", 0.25, true}});
    ASSERT_TRUE(Testing::isReady(stream.openAsync()));
    ASSERT_TRUE(Testing::isReady(stream.startAsync()));
    StreamController& c = make({&stream});
    const std::vector<GUI::QualityBarOverlay*> overlays = c.allTrackingQualityOverlays();
    ASSERT_FALSE(overlays.empty());
    {
        // Threads that block each other would hang the test for good, so the storm is given a
        // limit of 60 seconds.
        GuiTest::Watchdog watchdog("main-instrument changes during refreshes", std::chrono::seconds(60));
        // Counted relaxed: an acquiring read of the counts would order the workers' writes before the GUI
        // thread's reads and so hide an unguarded map from the thread sanitizer. For the same reason the
        // stream is reselected only now and then: that disconnects and reconnects its signals, which orders
        // all the workers did before.
        std::atomic<bool> stop{false};
        std::atomic<int> changes{0};
        std::atomic<int> frames{0};
        // Starts with B, as A was created first and is the main instrument already. Alternating
        // from there makes each call a real change.
        auto changer = std::async(std::launch::async, [&] {
            for (int i = 0; !stop; ++i)
            {
                stream.emitSignals(stream.store().setMainById(i % 2 ? "A" : "B"));
                changes.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only
            }
        });
        auto sender = std::async(std::launch::async, [&] {
            while (!stop)
            {
                stream.signalStreamData.emitSignal(std::shared_ptr<const StreamData>(stream.createTrackingStreamData()));
                frames.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only
            }
        });
        // The workers go on until the GUI thread has done its share too: a first render may hold it a while.
        int refreshes = 0;
        // Goes on until all three minimums are met: 50 refreshes, 200 main-instrument changes and
        // 200 frames. A fast GUI thread cannot end the storm before the workers have got going.
        // With a reselection at each 16th refresh there are at least three, at 16, 32 and 48.
        while (refreshes < 50 || changes.load(std::memory_order_relaxed) < 200 ||
               frames.load(std::memory_order_relaxed) < 200)
        {
            QCoreApplication::processEvents();
            c.updateQualityOverlay();
            if (++refreshes % 16 == 0)
                window.selectData(DataList{&stream});
        }
        stop = true;
        // get() waits for the worker to finish and passes on an exception thrown in it, so neither
        // worker still uses the stream after this block.
        changer.get();
        sender.get();
    }
    // Without reselections racing it, a change from a worker and the next frame show C as the main one.
    std::thread worker([&] { stream.emitSignals(stream.store().setMainById("C")); });
    // Joined before the frame is sent, so the change to C is complete by then. The stamp of 0
    // keeps the frame from going stale while the test waits.
    worker.join();
    sendFrame(stream, 0);
    const GlScalarBarOverlay& bars = overlays[0]->scalarBar();
    EXPECT_TRUE(GuiTest::eventually([&] { return bars.numBars() == 3 && bars.bar(2).label == "(M):C"; }));
    // A and B carried the mark in turn during the storm. Both must have lost it, leaving C as the
    // only main instrument.
    EXPECT_EQ(bars.bar(0).label, "A");
    EXPECT_EQ(bars.bar(1).label, "B");
}

TEST(GifIcon, WidthScalingNullButtonAndDeletedButton)
{
    EXPECT_THROW(GifIcon(nullptr, ":/icons/32/LoadingSpinner.gif"), std::invalid_argument);
    // The expected widths fit 32 times the scale plus 1: 32 + 1 = 33 at scale 1.0, and 48 + 1 = 49
    // at 1.5.
    for (auto [scale, width] : {std::pair<double, int>{1.0, 33}, {1.5, 49}})
    {
        // The scale is a global setting and has to be in place before the icon is built, because
        // the button's width is checked right after construction. It is set back to 1.0 afterwards
        // for the tests that follow.
        QtHelpers::setCustomUiScaling(scale);
        QToolButton button;
        GifIcon icon(&button, ":/icons/32/LoadingSpinner.gif");
        EXPECT_EQ(button.width(), width);
        EXPECT_EQ(button.minimumWidth(), width);
    }
    QtHelpers::setCustomUiScaling(1.0);
    {
        QToolButton button;
        GifIcon icon(&button, "/nonexistent.gif");
        // A file that cannot be read has no size, so only the extra pixel of width remains.
        // Construction must get through this without throwing, unlike with a null button.
        EXPECT_EQ(button.minimumWidth(), 1);
    }
    auto* button = new QToolButton;
    GifIcon icon(button, ":/icons/32/LoadingSpinner.gif");
    // Called twice in a row, and hide likewise further down, because repeated calls must do no
    // harm.
    icon.show();
    icon.show();
    // Keeps the button's place in the layout while it is hidden, so neighbouring widgets do not
    // jump when the spinner comes and goes.
    EXPECT_TRUE(button->sizePolicy().retainSizeWhenHidden());
    // The icon outlives its button here. The calls that follow, including updateFrame as the movie
    // would trigger it, have to notice that the button is gone and not touch it.
    delete button;
    icon.hide();
    icon.hide();
    icon.show();
    icon.updateFrame(0);
}

// A file that plays only a few times on its own (no loop extension: once; a loop count of 2) keeps the spinner
// turning: after the movie's end, the frames go on and the button keeps showing them.
TEST(GifIcon, FiniteLoopAnimationKeepsRunningPastItsLastLoop)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The same three colours in the same order as in the arguments of the script below, so a frame
    // number is also the index of the colour the button must show.
    const QColor colours[] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255)};
    for (const char* loop : {"none", "2"})
    {
        SCOPED_TRACE(std::string("loop ") + loop);
        const std::string path = dir.filePath(QString("spinner-%1.gif").arg(loop)).toStdString();
        const auto [status, output] = Testing::runCommand(std::string(VELTRANO_PIL_PYTHON) + " " +
                                                          Testing::sourcePath("tests/gui/write_gif.py") + " " +
                                                          path + " " + loop + " 20 255,0,0 0,255,0 0,0,255");
        ASSERT_EQ(status, 0) << output;

        QToolButton button;
        GifIcon icon(&button, QString::fromStdString(path));
        QMovie& movie = *icon.movie();
        ASSERT_EQ(movie.frameCount(), 3);
        // QMovie reports -1 for a file that loops forever. With such a file the movie would never
        // finish, and the test would not exercise the restart.
        ASSERT_NE(movie.loopCount(), -1) << "the file must not loop forever by itself";

        // Connected after the icon's own slot: each count sees the icon of its frame.
        int ends = 0;
        int framesAfterEnd = 0;
        int iconsMatching = 0;
        QObject::connect(&movie, &QMovie::finished, [&] { ++ends; });
        QObject::connect(&movie, &QMovie::frameChanged, [&](int frame) {
            // Frames of the file's own passes are ignored; counting begins once the movie has
            // finished for the first time.
            if (ends == 0)
                return;
            ++framesAfterEnd;
            const QImage shown = button.icon().pixmap(32, 32).toImage();
            // The middle pixel is enough to tell the frames apart, as each one has its own colour.
            // The result of the comparison is added as 0 or 1 and must equal the number of frames
            // counted.
            iconsMatching += shown.pixelColor(16, 16).rgb() == colours[frame % 3].rgb();
        });
        icon.show();
        // Three more passes after the file's own end.
        EXPECT_TRUE(GuiTest::eventually([&] { return framesAfterEnd >= 9; })) << framesAfterEnd << " frames";
        EXPECT_GE(ends, 1);
        EXPECT_EQ(movie.state(), QMovie::Running);
        EXPECT_EQ(iconsMatching, framesAfterEnd);
        icon.hide();
        EXPECT_EQ(movie.state(), QMovie::NotRunning);
    }
}

VELTRANO_GUI_TEST_MAIN()
