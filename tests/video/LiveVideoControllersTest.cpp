// The live streaming panel and the remote video panel, offscreen, against a real server and remote stream on
// 127.0.0.1.
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Stream/video/LiveStreamingAlgorithm.h"
#include "Stream/video/LiveStreamingAlgorithmController.h"
#include "Stream/video/RemoteVideoStream.h"
#include "Stream/video/RemoteVideoStreamController.h"
#include "Stream/video/VideoCameraStreamPropertiesInspector.h"
#include "Stream/video/VideoCameraStreamPropertiesInspectorController.h"
#include "Stream/video/VideoEncoder.h"
#include "LiveVideoTestSupport.h"
#include "VideoTestSupport.h"
#include "tests/video/support/TestCamera.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::FrameFeeder;
        using Testing::ManualImageStream;

        // The log checks below name the level, this category and the message text, so the strings
        // here have to stay in step with what the server and the panel log. If they differ, a
        // check for one entry finds none and fails.
        const char* const serverCategory = "Stream.LiveStreamingAlgorithm";
        const char* const panelCategory = "Stream.RemoteVideoStreamController";
        const char* const cudaWarning = "Current build does NOT support CUDA based color conversion! HW Decoding "
                                        "might be slower than the CPU based one.";

        // The wait is bounded, so a state that is never reached ends in a failed check instead of
        // a hanging run. The result tells whether the condition came true, which is why callers
        // put it inside ASSERT_TRUE or EXPECT_TRUE.
        bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s)
        {
            return Testing::spinGuiUntil(condition, bound);
        }

        // Widgets are looked up by object name at any depth, so renaming one in a panel's form
        // breaks these tests at run time and not at compile time. EXPECT is used because the fatal
        // ASSERT macros contain a plain return and cannot stand in a function that returns a
        // value. The printed name tells which lookup failed.
        template <typename T> T* child(QWidget& panel, const char* name)
        {
            T* widget = panel.findChild<T*>(name);
            EXPECT_NE(widget, nullptr) << name;
            return widget;
        }

        // A server on two free ports serving a manual 640 x 480 RGB stream with the MPEG-4 encoder.
        struct Server
        {
            Server()
            {
                // The body runs after all members are initialised, so the ports are 0 until this
                // assignment. Tests check algorithm.status() for 0 before they rely on the ports.
                std::tie(videoPort, controlPort) = Testing::serveOnFreePorts(algorithm);
            }
            // The order of the members matters: the algorithm and the feeder are both built on the
            // input, so it must come first. Destruction runs in reverse, which ends the feeder
            // before the algorithm and the input last.
            ManualImageStream input;
            LiveStreamingAlgorithm algorithm{input};
            int videoPort = 0;
            int controlPort = 0;
            FrameFeeder feeder{input, [](int counter) { return Testing::makeFrame(640, 480, 3, counter); }, 20ms};
        };
    } // namespace

    TEST(LiveStreamingAlgorithmController, InitFillsTheChoosersFromTheMachineAndTheAlgorithm)
    {
        ManualImageStream input;
        LiveStreamingAlgorithm algorithm(input);
        // Host and preset are set before the panel exists, so the checks below show that init()
        // reads them from the algorithm and does not replace them with a first item of its own.
        algorithm.setHost("0.0.0.0");
        algorithm.setPreset(VideoEncoder::HighQuality);
        LiveStreamingAlgorithmController panel(&algorithm);
        panel.init();

        // The machine's addresses, and the algorithm's host beside them, shown and kept.
        auto* hosts = child<QComboBox>(panel, "comboBoxHost");
        ASSERT_GT(hosts->count(), 1);
        EXPECT_GE(hosts->findText("127.0.0.1"), 0);
        EXPECT_EQ(hosts->currentText(), "0.0.0.0");
        EXPECT_EQ(algorithm.host(), "0.0.0.0");

        auto* encoders = child<QComboBox>(panel, "comboBoxEncoder");
        const auto codecs = VideoEncoder::availableCodecs();
        // The list must match availableCodecs() in length and in order, as the loop compares item
        // i with codec i.
        ASSERT_EQ(encoders->count(), static_cast<int>(codecs.size()));
        for (size_t i = 0; i < codecs.size(); ++i)
            EXPECT_EQ(encoders->itemText(static_cast<int>(i)).toStdString(), VideoEncoder::codecName(codecs[i]));
        EXPECT_TRUE(child<QPushButton>(panel, "pushButtonStart")->isEnabled());

        auto* presets = child<QComboBox>(panel, "comboBoxPreset");
        // The item's position stands for the preset: HighQuality, set above, shows as index 2, and
        // choosing index 1 gives Balanced. Reordering the items without the mapping would break
        // both checks.
        EXPECT_EQ(presets->count(), 3);
        EXPECT_EQ(presets->itemText(0), "Low Latency");
        EXPECT_EQ(presets->currentIndex(), 2);
        // The choice reaches the algorithm within this call, with no event loop run and no Start
        // pressed.
        presets->setCurrentIndex(1);
        EXPECT_EQ(algorithm.preset(), VideoEncoder::Balanced);

        // No port was configured in this test, so these are the algorithm's own defaults as the
        // boxes show them.
        EXPECT_EQ(child<QSpinBox>(panel, "spinBoxVideoPort")->value(), 3888);
        EXPECT_EQ(child<QSpinBox>(panel, "spinBoxControlPort")->value(), 4051);
        EXPECT_EQ(child<QSpinBox>(panel, "spinBoxVideoPort")->minimum(), 1025);
        EXPECT_EQ(child<QSpinBox>(panel, "spinBoxVideoPort")->maximum(), 65535);
    }

    // What the algorithm was given is shown and kept: the boxes take the ports' declared range, a host that is one of
    // the machine's addresses stays selected, and the boxes name the settings they edit.
    TEST(LiveStreamingAlgorithmController, InitShowsWhatTheAlgorithmWasGivenAndWritesNothingBack)
    {
        ManualImageStream input;
        LiveStreamingAlgorithm algorithm(input);
        Properties record;
        // A QSpinBox clamps a value to its range, and Qt's default maximum is 99. The range
        // therefore has to be in place before the value: otherwise 60001 would show as 99, and a
        // connected box could write that back. The control port of 1025 tests the lowest value the
        // boxes accept.
        record.setParam("VideoPort", 60001);
        record.setParam("ControlPort", 1025);
        record.setParam("Host", "127.0.0.1");
        algorithm.configure(&record);
        LiveStreamingAlgorithmController panel(&algorithm);
        panel.init();
        auto* video = child<QSpinBox>(panel, "spinBoxVideoPort");
        auto* control = child<QSpinBox>(panel, "spinBoxControlPort");
        EXPECT_EQ(video->value(), 60001);
        EXPECT_EQ(video->maximum(), 65535);
        EXPECT_EQ(control->value(), 1025);
        EXPECT_EQ(control->maximum(), 65535);
        // Read from the algorithm after init() has filled the boxes, which catches a change signal
        // that writes a clamped or default value back while the panel is being set up.
        EXPECT_EQ(algorithm.videoTransferPort(), 60001);
        EXPECT_EQ(algorithm.host(), "127.0.0.1");
        EXPECT_EQ(child<QComboBox>(panel, "comboBoxHost")->currentText(), "127.0.0.1");
        // The dynamic property holds the same key that the record above uses for configure(), so a
        // box can be matched to its setting by name.
        EXPECT_EQ(video->property("setting").toString(), "VideoPort");
        EXPECT_EQ(control->property("setting").toString(), "ControlPort");
        // Editing one box must change that port alone; the video port is still 60001 afterwards.
        control->setValue(2000);
        EXPECT_EQ(algorithm.controlTransferPort(), 2000);
        EXPECT_EQ(algorithm.videoTransferPort(), 60001);
    }

    // A host given before the panel opens (a job's --set Host=0.0.0.0) is the one Start listens on: a client
    // reaches the servers through another loopback address than 127.0.0.1. A host typed into the chooser, which
    // is none of its items, reaches the algorithm as typed.
    TEST(LiveStreamingAlgorithmController, StartListensOnTheHostTheAlgorithmWasGiven)
    {
        ManualImageStream input;
        LiveStreamingAlgorithm algorithm(input);
        const auto [video, control] = Testing::twoFreePorts();
        Properties given;
        given.setParam("Host", "0.0.0.0");
        given.setParam("VideoPort", video);
        given.setParam("ControlPort", control);
        algorithm.configure(&given);
        auto panel = std::make_unique<LiveStreamingAlgorithmController>(&algorithm);
        panel->init();
        auto* encoder = child<QComboBox>(*panel, "comboBoxEncoder");
        // findText() gives -1 for a missing item, and setting that index would clear the
        // selection, so this step needs mpeg4 among the available codecs.
        encoder->setCurrentIndex(encoder->findText("mpeg4"));
        child<QPushButton>(*panel, "pushButtonStart")->click();
        ASSERT_TRUE(algorithm.isServerRunning());
        EXPECT_EQ(algorithm.host(), "0.0.0.0");
        {
            // The inner scope destroys the client before the button is pressed again, so the
            // server is stopped with no client object left.
            RemoteVideoStream remote;
            EXPECT_TRUE(remote.tryConnect("127.0.0.2", video, control)) << "the servers listen on 0.0.0.0";
        }
        child<QPushButton>(*panel, "pushButtonStart")->click();
        ASSERT_FALSE(algorithm.isServerRunning());

        auto* host = child<QComboBox>(*panel, "comboBoxHost");
        // On an editable combo box this replaces the edit text even when no item matches; on a
        // fixed list it would change nothing. The check thus depends on the chooser staying
        // editable.
        host->setCurrentText("127.0.0.3");
        EXPECT_EQ(algorithm.host(), "127.0.0.3");
        host->setCurrentText("");
        EXPECT_EQ(algorithm.host(), "127.0.0.3") << "an empty text is no host";
        // The panel holds a plain pointer to the algorithm, so it has to go first.
        panel.reset();
    }

    TEST(LiveStreamingAlgorithmController, TheButtonFollowsTheLastPressAndClosingStopsEverything)
    {
        ManualImageStream input;
        // Both objects are on the heap so that the panel can be destroyed on its own at the end
        // while the algorithm lives on to be questioned. The panel points to the algorithm, and
        // the algorithm refers to the input, so they are created in that order.
        auto algorithm = std::make_unique<LiveStreamingAlgorithm>(input);
        auto panel = std::make_unique<LiveStreamingAlgorithmController>(algorithm.get());
        panel->init();
        auto* button = child<QPushButton>(*panel, "pushButtonStart");
        auto* videoPort = child<QSpinBox>(*panel, "spinBoxVideoPort");
        auto* controlPort = child<QSpinBox>(*panel, "spinBoxControlPort");
        auto* host = child<QComboBox>(*panel, "comboBoxHost");
        auto* encoder = child<QComboBox>(*panel, "comboBoxEncoder");
        host->setCurrentIndex(host->findText("127.0.0.1"));
        encoder->setCurrentIndex(encoder->findText("mpeg4"));
        ASSERT_EQ(algorithm->host(), "127.0.0.1");

        // Equal ports: no server, yet the button reads "Stop"; the next press tries again.
        {
            LogCapture log(1);
            videoPort->setValue(30000);
            controlPort->setValue(30000);
            button->click();
            EXPECT_EQ(button->text(), "Stop");
            for (QWidget* input : std::initializer_list<QWidget*>{videoPort, controlPort, host, encoder,
                                                                 child<QComboBox>(*panel, "comboBoxPreset")})
                EXPECT_FALSE(input->isEnabled());
            EXPECT_EQ(log.count(4, serverCategory, "Video port must be different to control port"), 1);
            // The button reads "Stop", yet no server runs, so this press is another attempt to
            // start and logs the refusal a second time. The text follows the press, while what the
            // press does depends on whether a server is running.
            button->click();
            EXPECT_EQ(log.count(4, serverCategory, "Video port must be different to control port"), 2);
            EXPECT_FALSE(algorithm->isServerRunning());
        }

        // Free ports while the inputs are disabled: the fields still reach the algorithm when set in code.
        const auto [video, control] = Testing::twoFreePorts();
        videoPort->setValue(video);
        controlPort->setValue(control);
        button->click();
        EXPECT_TRUE(algorithm->isServerRunning());
        // From here the presses alternate: this one stops the running server and unlocks the
        // fields, and the next one starts it again on the same two ports, which must therefore be
        // free again at once.
        button->click();
        EXPECT_EQ(button->text(), "Start");
        EXPECT_TRUE(videoPort->isEnabled());
        EXPECT_FALSE(algorithm->isServerRunning());
        button->click();
        ASSERT_TRUE(algorithm->isServerRunning());

        FrameFeeder feeder(input, [](int counter) { return Testing::makeFrame(320, 240, 3, counter); }, 20ms);
        RemoteVideoStream remote;
        ASSERT_TRUE(remote.tryConnect("127.0.0.1", video, control));
        // Connecting does not mean that pictures are flowing yet. Waiting for it makes sure the
        // panel is closed in the middle of a live stream; without the wait, the last check could
        // pass because streaming had never begun.
        ASSERT_TRUE(spinUntil([&] { return algorithm->isCurrentlyStreaming(); }));

        // Destroying the panel must stop the server by itself, with a client connected and frames
        // still being fed. No press of the button comes before it.
        panel.reset();
        EXPECT_FALSE(algorithm->isServerRunning());
        EXPECT_FALSE(algorithm->isCurrentlyStreaming());
    }

    TEST(RemoteVideoStreamController, CompatibleWithExactlyOneRemoteVideoStream)
    {
        RemoteVideoStream a;
        RemoteVideoStream b;
        ManualImageStream plain;
        struct Case
        {
            DataList data;
            bool compatible;
        };
        // One remote stream is accepted; two of them, an image stream of another type and an empty
        // selection are refused.
        const Case cases[] = {
            {DataList{&a}, true},
            {DataList{&a, &b}, false},
            {DataList{&plain}, false},
            {DataList{}, false},
        };
        for (const Case& c : cases)
        {
            // Starting from null lets the second check show that a refusal creates nothing. On
            // success the caller owns the controller, and deleting null after a refusal does
            // nothing.
            DataController* out = nullptr;
            EXPECT_EQ(RemoteVideoStreamController::createCompatible(c.data, &out), c.compatible);
            EXPECT_EQ(out != nullptr, c.compatible);
            delete out;
        }
    }

    TEST(RemoteVideoStreamController, StatisticsTexts)
    {
        // Rates below 1 count as unknown and show dashes, and larger ones are cut and not rounded:
        // 29.97 gives "29".
        EXPECT_EQ(RemoteVideoStreamController::fpsText(0.0), "---");
        EXPECT_EQ(RemoteVideoStreamController::fpsText(0.9), "---");
        EXPECT_EQ(RemoteVideoStreamController::fpsText(29.97), "29");
        EXPECT_EQ(RemoteVideoStreamController::bytesText(0), "---");
        // The unit is 1024 bytes: 1536 / 1024 = 1.5.
        EXPECT_EQ(RemoteVideoStreamController::bytesText(1536), "1.5 KB/s");

        RemoteVideoStream remote;
        RemoteVideoStreamController panel(&remote);
        // A stream that was never connected has no rates, so both labels show dashes.
        panel.updateStats();
        EXPECT_EQ(child<QLabel>(panel, "labelFPS")->text(), "---");
        EXPECT_EQ(child<QLabel>(panel, "labelBytesPerSecond")->text(), "---");
    }

    TEST(RemoteVideoStreamController, InitSwitchesHardwareDecodingOnWithTheWarningOnEveryCheck)
    {
        RemoteVideoStream remote;
        // Switched off first, so that the check after init() proves a change and not a state that
        // was already there. The box shows the stream's value as soon as the panel is constructed,
        // before init().
        remote.setUseHardwareAcceleration(false);
        RemoteVideoStreamController panel(&remote);
        auto* box = child<QCheckBox>(panel, "checkBoxUseHardwareAcceleration");
        EXPECT_FALSE(box->isChecked());
        // The capture has to exist before init(), as the first warning is logged there.
        LogCapture log(1);
        panel.init();
        EXPECT_TRUE(remote.useHardwareAcceleration());
        EXPECT_EQ(log.count(3, panelCategory, cudaWarning), 1);
        // Only checking the box warns: the count stays at 1 when it is cleared and goes to 2 when
        // it is checked again. The expectation holds for a build without CUDA color conversion, as
        // the message says.
        box->setChecked(false);
        EXPECT_FALSE(remote.useHardwareAcceleration());
        EXPECT_EQ(log.count(3, panelCategory, cudaWarning), 1);
        box->setChecked(true);
        EXPECT_EQ(log.count(3, panelCategory, cudaWarning), 2);
    }

    TEST(RemoteVideoStreamController, PressConnectsPressAgainClosesThenReconnectsWithTheCurrentFields)
    {
        // Two servers with different ports let the last part prove that a reconnect uses the
        // fields as they are then, and not the ports of the first connection. They are declared
        // before the stream and so outlive it.
        Server first;
        Server second;
        ASSERT_EQ(first.algorithm.status(), 0);
        ASSERT_EQ(second.algorithm.status(), 0);

        RemoteVideoStream remote;
        RemoteVideoStreamController panel(&remote);
        panel.init();
        auto* button = child<QPushButton>(panel, "pushButtonStart");
        auto* host = child<QLineEdit>(panel, "lineEditHost");
        auto* videoPort = child<QSpinBox>(panel, "spinBoxVideoPort");
        auto* controlPort = child<QSpinBox>(panel, "spinBoxControlPort");
        EXPECT_EQ(host->text(), "127.0.0.1");
        EXPECT_EQ(button->text(), "Start");

        // Equal ports are refused by the stream: the panel returns to its editable state.
        videoPort->setValue(first.videoPort);
        controlPort->setValue(first.videoPort);
        button->click();
        // The click itself sets this text and locks the fields. The outcome comes later through
        // the event loop, so these checks must stand before the first spinUntil.
        EXPECT_EQ(button->text(), "Connecting ...");
        EXPECT_FALSE(button->isEnabled());
        EXPECT_FALSE(host->isEnabled());
        // The button is enabled again after success and after failure alike, so this only tells
        // that the attempt has ended. The text that follows tells how: "Start" after a refusal,
        // "Stop" once connected.
        ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
        EXPECT_EQ(button->text(), "Start");
        EXPECT_TRUE(host->isEnabled());
        EXPECT_EQ(remote.currentState(), Stream::Closed);

        controlPort->setValue(first.controlPort);
        button->click();
        ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
        EXPECT_EQ(button->text(), "Stop");
        EXPECT_FALSE(videoPort->isEnabled());
        ASSERT_TRUE(spinUntil([&] { return first.algorithm.isCurrentlyStreaming(); }));
        // The rate is measured from the first frames on; the byte rate covers the decoder's last 3-second window.
        ASSERT_TRUE(spinUntil([&] { return remote.estimatedFPS() >= 1.0 && remote.estimatedBytesPerSeconds() > 0; }));
        panel.updateStats();
        // fpsText() shows dashes below 1.0, which is why the wait above asks for an estimate of at
        // least 1.0 before the labels are refreshed.
        EXPECT_NE(child<QLabel>(panel, "labelFPS")->text(), "---");
        EXPECT_TRUE(child<QLabel>(panel, "labelBytesPerSecond")->text().endsWith("/s"));

        button->click();
        EXPECT_EQ(button->text(), "aborting ...");
        ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
        EXPECT_EQ(button->text(), "Start");
        EXPECT_EQ(remote.currentState(), Stream::Closed);
        EXPECT_TRUE(videoPort->isEnabled());

        videoPort->setValue(second.videoPort);
        controlPort->setValue(second.controlPort);
        button->click();
        ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
        EXPECT_EQ(button->text(), "Stop");
        // The stream's own ports are compared, since "Stop" alone would also appear after a
        // reconnect to the first server.
        EXPECT_EQ(remote.videoPort(), second.videoPort);
        EXPECT_EQ(remote.controlPort(), second.controlPort);
        EXPECT_TRUE(spinUntil([&] { return second.algorithm.isCurrentlyStreaming(); }));

        // A panel made for a running stream shows it as connected.
        RemoteVideoStreamController another(&remote);
        // init() is not called on this panel: the constructor alone must take over the state of
        // the running stream.
        EXPECT_EQ(child<QPushButton>(another, "pushButtonStart")->text(), "Stop");
        EXPECT_FALSE(child<QLineEdit>(another, "lineEditHost")->isEnabled());
        // Waited for, so that the link is closed before the panels, the stream and the servers are
        // destroyed in turn.
        remote.closeAsync().wait();
    }
    // Stop pressed while the start that the connection requested still runs: the panel lets the start end and
    // then closes the stream, so the stream does not run on behind a panel that reads "Start".
    TEST(RemoteVideoStreamController, StopPressedWhileTheStreamStillStartsClosesIt)
    {
        Server server;
        ASSERT_EQ(server.algorithm.status(), 0);
        // The start ends by itself after 3 s; a close requested before that would be refused.
        Testing::SlowStartRemoteVideoStream remote(std::chrono::seconds(3));
        RemoteVideoStreamController panel(&remote);
        panel.init();
        auto* button = child<QPushButton>(panel, "pushButtonStart");
        auto* videoPort = child<QSpinBox>(panel, "spinBoxVideoPort");
        child<QSpinBox>(panel, "spinBoxControlPort")->setValue(server.controlPort);
        videoPort->setValue(server.videoPort);

        button->click();
        ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
        // The button is released once the connection stands, while the stream is still starting.
        // The test depends on this gap, so both checks are fatal: in any other state the next
        // press would not exercise the case.
        ASSERT_EQ(button->text(), "Stop");
        ASSERT_EQ(remote.currentState(), Stream::Starting);

        button->click();
        EXPECT_EQ(button->text(), "aborting ...");
        // The wait has to cover what is left of the 3-second start as well as the close; the
        // default bound of 20 s leaves room for both.
        ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
        EXPECT_EQ(button->text(), "Start");
        EXPECT_EQ(remote.currentState(), Stream::Closed);
        EXPECT_TRUE(videoPort->isEnabled());
        // The server learns of the client's leaving through the network, a little after the client
        // has closed, so this is polled and not read once.
        EXPECT_TRUE(spinUntil([&] { return !server.algorithm.isCurrentlyStreaming(); })) << "the client left";
    }

    // The camera settings window on a remote stream of a camera: offered only while the stream runs (its
    // configuration comes from the server), and its Reset, force-applied through the link, is followed by a
    // reload of the form through the link.
    TEST(RemoteVideoStreamInspector, TheCameraWindowWorksThroughTheLink)
    {
        Testing::Device device;
        device.name = "Served camera";
        device.uniqueId = "served-0";
        device.formats = {Testing::makeFormat(0, 640, 480, 30)};
        Testing::TestCameraStream camera(device);
        camera.setFormat(0);
        // The camera is opened and then started before the server is built on it, and each step
        // must succeed before the next.
        ASSERT_TRUE(camera.openAsync().get());
        ASSERT_TRUE(camera.startAsync().get());
        LiveStreamingAlgorithm server(camera);
        const auto [videoPort, controlPort] = Testing::serveOnFreePorts(server);
        ASSERT_EQ(server.status(), 0);

        RemoteVideoStream remote;
        // The list holds the stream's address, so the same selection can be tested again as the
        // stream goes from closed to running to open.
        const DataList selection{&remote};
        // With null as the second argument, only the question of compatibility is answered and no
        // inspector is handed out.
        EXPECT_FALSE(VideoCameraStreamPropertiesInspector::createCompatible(selection, nullptr)) << "Closed";
        ASSERT_TRUE(remote.tryConnect("127.0.0.1", videoPort, controlPort));
        // The bounded wait keeps a stuck start from hanging the test. It shows only that the start
        // has ended; the configuration is awaited separately.
        ASSERT_EQ(remote.startAsync().wait_for(30s), std::future_status::ready);
        // Compatible once the server's configuration has come (asked for off this thread).
        EXPECT_TRUE(Testing::awaitConfiguration(remote));
        EXPECT_TRUE(VideoCameraStreamPropertiesInspector::createCompatible(selection, nullptr)) << "Running";

        {
            Algorithm* created = nullptr;
            ASSERT_TRUE(VideoCameraStreamPropertiesInspector::createCompatible(selection, &created));
            // The created algorithm belongs to the caller, and the cast to the concrete type is
            // checked before the window is built on it. The inspector is declared first because
            // the window points to it.
            std::unique_ptr<VideoCameraStreamPropertiesInspector> inspector(
                dynamic_cast<VideoCameraStreamPropertiesInspector*>(created));
            ASSERT_NE(inspector, nullptr);
            auto window = std::make_unique<VideoCameraStreamPropertiesInspectorController>(inspector.get());
            auto* area = window->findChild<QScrollArea*>();
            ASSERT_NE(area, nullptr);
            auto* form = dynamic_cast<PropertiesWidget*>(area->widget());
            ASSERT_NE(form, nullptr) << "the form of the camera's configuration";
            // Read at the served camera itself, so the comparison shows that the form's value came
            // across the link.
            const double initialGain = camera.settings<VideoStreamSettings::Gain>()->value();
            double shown = -1.0;
            EXPECT_TRUE(form->values().param("gain", shown));
            EXPECT_EQ(shown, initialGain);

            // Changed at the camera behind the window's back, then reset from the window.
            ASSERT_TRUE(camera.settings<VideoStreamSettings::Gain>()->set(7.0));
            // Earlier operations on the camera are dropped from the record, so that the list
            // compared below starts with the click.
            camera.clearCalls();
            QPushButton* reset = nullptr;
            // The button is found by its caption, so a new caption in the window needs the same
            // change here.
            for (auto* b : window->findChildren<QPushButton*>())
                if (b->text() == "Reset")
                    reset = b;
            ASSERT_NE(reset, nullptr);
            reset->click();
            // The form is reloaded from the server's answer, asked for off the GUI thread.
            EXPECT_TRUE(spinUntil([&] { return camera.calls().size() >= 2; }));
            std::vector<std::string> operations;
            for (const auto& call : camera.calls())
                operations.push_back(call.operation);
            EXPECT_EQ(operations, (std::vector<std::string>{"forceApplySettings", "configuration"}))
                << "the reset, then the reload of the form";
            EXPECT_EQ(camera.settings<VideoStreamSettings::Gain>()->value(), initialGain);
            // The form pointer from before the reset is used again, so the reload has to refill
            // the same widget and not put a new one in its place.
            EXPECT_TRUE(form->values().param("gain", shown));
            EXPECT_EQ(shown, initialGain);
            // The window goes before the inspector it points to, and both go before the stream is
            // stopped.
            window.reset();
        }

        // Stopping leaves the link open but the stream no longer running, which is enough for the
        // inspector to be refused again.
        ASSERT_TRUE(remote.stopAsync().get());
        EXPECT_FALSE(VideoCameraStreamPropertiesInspector::createCompatible(selection, nullptr)) << "Open";
        remote.closeAsync().wait();
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    // Qt needs the application object before any widget is made, and every panel here is a widget,
    // hence a main of its own. As a local it outlives all the tests, and Qt takes its own
    // arguments out of argv before GoogleTest reads the rest.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
