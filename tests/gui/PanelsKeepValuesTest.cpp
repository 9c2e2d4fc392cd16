// A panel never replaces a value that was given: one table of values given before a panel opens (as a job's
// --set or a stored record gives them), each beside what the panel's user does next (opening it, an unrelated
// edit, Apply, a pixel-type change, the recorder's write-back), and what the algorithm or its stream must hold
// afterwards. Real panels from the plug-in's controller factory, placed and initialised as the host does.
#include "tests/sources/ControllerTestSupport.h"

#include "ui_FakeImageStreamController.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/image/ImageDescriptor.h"
#include "Stream/recording/StreamRecorderAlgorithm.h"
#include "Stream/recording/StreamRecorderController.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakeImageStreamController.h"
#include "Stream/sources/FakeTrackingStream.h"
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"
#include "Stream/video/LiveStreamingAlgorithm.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::SourcesTest;

namespace
{
    // The panel of an algorithm made on `data`, with the values `given` before the panel exists.
    struct Opened
    {
        Algorithm* algorithm = nullptr;
        QWidget* panel = nullptr;
    };

    class PanelsKeepValues : public ControllerFixture
    {
    protected:
        Opened open(const std::string& id, const DataList& data, const Properties& given)
        {
            Algorithm* algorithm = window.addAlgorithm(algorithms.instantiateAlgorithm(id, data));
            if (!algorithm)
                return {};
            algorithm->configure(&given);
            AlgorithmController* controller =
                window.addController(std::unique_ptr<AlgorithmController>(controllers.create(algorithm)));
            if (!controller)
                return {algorithm, nullptr};
            controller->init();
            return {algorithm, dynamic_cast<QWidget*>(controller)};
        }

        FakeImageStream image{16, 16, 1, 1};
        FakeTrackingStream tracking{"tracker"};
    };

    template <typename T> T* child(QWidget* panel, const char* name)
    {
        T* widget = panel ? panel->findChild<T*>(name) : nullptr;
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    std::string text(const Eigen::Vector3d& v)
    {
        std::ostringstream out;
        out << v[0] << " " << v[1] << " " << v[2];
        return out.str();
    }

    // The simulated image stream the panel drives.
    FakeImageStream* imageOf(QWidget* panel)
    {
        auto* controller = dynamic_cast<FakeImageStreamController*>(panel);
        return controller ? controller->fakeStream() : nullptr;
    }

    // What an algorithm's record holds at `key`, as text.
    std::string held(const Algorithm& algorithm, const std::string& key)
    {
        Properties record;
        algorithm.configuration(&record);
        std::string value;
        record.param(key, value);
        return value;
    }

    Properties record(const std::vector<std::pair<std::string, std::string>>& values)
    {
        Properties out;
        for (const auto& [key, value] : values)
            out.setParam(key, value);
        return out;
    }
}

TEST_F(PanelsKeepValues, AValueGivenBeforeThePanelStaysThroughWhatItsUserDoes)
{
    const DataList imageInput{&image};
    const DataList trackingInput{&tracking};
    const DataList recorded{&image, &tracking};
    struct Case
    {
        const char* name;
        std::string id;
        const DataList* data;
        std::vector<std::pair<std::string, std::string>> given;
        std::function<void(QWidget* panel)> act;
        std::function<std::string(const Opened&)> held;
        std::string expected;
    };
    const auto pixelType = [](const Opened& o) {
        FakeImageStream* stream = imageOf(o.panel);
        return stream ? std::to_string(static_cast<int>(stream->descriptor().pixelType)) : std::string("none");
    };
    const auto spacing = [](const Opened& o) {
        FakeImageStream* stream = imageOf(o.panel);
        return stream ? text(stream->descriptor().spacing) : std::string("none");
    };
    const auto width = [](const Opened& o) {
        FakeImageStream* stream = imageOf(o.panel);
        return stream ? std::to_string(stream->descriptor().width) : std::string("none");
    };
    const auto apply = [](QWidget* panel) { child<QPushButton>(panel, "buttonApply")->click(); };
    const auto typeWidthThenApply = [apply](QWidget* panel) {
        child<QSpinBox>(panel, "spinWidth")->setValue(24);
        apply(panel);
    };
    const auto choose = [](const char* label) {
        return [label](QWidget* panel) {
            auto* box = child<QComboBox>(panel, "comboBoxPixelType");
            ASSERT_GE(box->findText(label), 0) << label;
            box->setCurrentIndex(box->findText(label));
        };
    };
    const auto nothing = [](QWidget*) {};
    const auto key = [](const char* name) { return [name](const Opened& o) { return held(*o.algorithm, name); }; };
    const auto updateAlgorithm = [](QWidget* panel) {
        child<QCheckBox>(panel, "checkBoxBothTimestamps")->toggle();
        QMetaObject::invokeMethod(panel, "updateAlgorithm");
    };

    const std::vector<Case> cases = {
        // The simulated image panel: Apply changes only what its own boxes changed.
        {"a typed spacing stays through Apply", "Stream.CreateStreamIoFakeImage", nullptr,
         {{"descriptor/spacing", "0.5 0.25 1"}}, typeWidthThenApply, spacing, "0.5 0.25 1"},
        {"Apply takes the width typed", "Stream.CreateStreamIoFakeImage", nullptr,
         {{"descriptor/spacing", "0.5 0.25 1"}}, typeWidthThenApply, width, "24"},
        {"a 64-bit float pixel type stays through Apply", "Stream.CreateStreamIoFakeImage", nullptr,
         {{"descriptor/pixelType", "5130"}}, typeWidthThenApply, pixelType, "5130"},
        {"a 64-bit float pixel type stays through Apply of nothing", "Stream.CreateStreamIoFakeImage", nullptr,
         {{"descriptor/pixelType", "5130"}}, apply, pixelType, "5130"},
        {"a typed spacing stays through a pixel-type change", "Stream.CreateStreamIoFakeImage", nullptr,
         {{"descriptor/spacing", "0.5 0.25 1"}}, choose("Float"), spacing, "0.5 0.25 1"},
        {"the pixel-type chooser offers double", "Stream.CreateStreamIoFakeImage", nullptr, {}, choose("Double"),
         pixelType, "5130"},
        {"the pixel-type chooser offers half float", "Stream.CreateStreamIoFakeImage", nullptr, {},
         choose("HalfFloat"), pixelType, "5131"},
        // The live streaming panel keeps the algorithm's host, one of the machine's addresses or not.
        {"the host chooser keeps 0.0.0.0", "Stream.LiveStreamingAlgorithm", &imageInput, {{"Host", "0.0.0.0"}},
         nothing, key("Host"), "0.0.0.0"},
        {"the host chooser keeps localhost", "Stream.LiveStreamingAlgorithm", &imageInput,
         {{"Host", "localhost"}}, [](QWidget* panel) { child<QSpinBox>(panel, "spinBoxVideoPort")->setValue(40000); },
         key("Host"), "localhost"},
        // The tracking visualisation's 100 is a default, not a value over one given.
        {"the visualisation keeps a typed buffer of 500", "Stream.TrackingStreamVisualization", &trackingInput,
         {{"trackingBufferSize", "500"}}, nothing, key("trackingBufferSize"), "500"},
        {"the visualisation keeps a typed unbounded buffer", "Stream.TrackingStreamVisualization", &trackingInput,
         {{"trackingBufferSize", "0"}}, nothing, key("trackingBufferSize"), "0"},
        {"the visualisation's buffer is 100 unless given", "Stream.TrackingStreamVisualization", &trackingInput, {},
         nothing, key("trackingBufferSize"), "100"},
        // The recorder's write-back writes only what its user edited: its file size box shows whole megabytes.
        {"the recorder keeps a typed 1.5 MiB through updateAlgorithm", "Stream.StreamRecorder", &recorded,
         {{"recordedBytesLimit", "1572864"}}, updateAlgorithm, key("recordedBytesLimit"), "1572864"},
        {"the recorder keeps a typed 20 ms time limit through updateAlgorithm", "Stream.StreamRecorder", &recorded,
         {{"timeLimit", "0.02"}}, updateAlgorithm, key("timeLimit"), "0.02"},
        {"the recorder's updateAlgorithm writes what was edited", "Stream.StreamRecorder", &recorded,
         {{"recordedBytesLimit", "1572864"}},
         [](QWidget* panel) {
             child<QSpinBox>(panel, "fileSizeLimitSpinBox")->setValue(3);
             QMetaObject::invokeMethod(panel, "updateAlgorithm");
         },
         key("recordedBytesLimit"), "3145728"},
    };
    LogCapture quiet(5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Opened opened = open(c.id, c.data ? *c.data : DataList(), record(c.given));
        ASSERT_NE(opened.algorithm, nullptr);
        ASSERT_NE(opened.panel, nullptr);
        c.act(opened.panel);
        // What the panel queued (a refresh after a parameter changed) has run too.
        QCoreApplication::processEvents();
        EXPECT_EQ(c.held(opened), c.expected);
        window.closeAlgorithm(opened.algorithm, false);
        QCoreApplication::processEvents();
    }
}

VELTRANO_CONTROLLER_TEST_MAIN()
