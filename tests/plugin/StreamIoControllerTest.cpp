// The stream IO controller, offscreen, with real streams: test camera back ends, video files written by the
// ffmpeg CLI, and its modal choosers and message boxes answered by a timer that finds the active modal widget,
// records what it shows and picks an item (or closes it).
#include "Stream/plugin/StreamIoController.h"

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/algorithm/IoAlgorithm.h"
#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/data/Data.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "tests/core/TestTrackingStream.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoFileStream.h"
#include "Stream/video/VideoStreamIoAlgorithm.h"
#include "tests/video/VideoTestSupport.h"
#include "tests/video/support/ModalAnswerer.h"
#include "tests/video/support/TestCamera.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Testing::Device;
        using Testing::makeFormat;
        using Testing::Modal;
        using Testing::ModalAnswerer;
        const char* const kCategory = "Stream.StreamIoController";

        // The devices of the second back end, "Second"; the first is the test back end "Test".
        std::vector<Device> g_secondDevices;

        Device device(const std::string& id, const std::string& name, std::vector<Testing::Format> formats)
        {
            Device d;
            d.name = name;
            d.uniqueId = id;
            d.formats = std::move(formats);
            return d;
        }

        // The compatibility test of the test algorithms here: they take no input data.
        template <typename T> bool createWithoutInput(const DataList& data, Algorithm** out)
        {
            if (!data.empty())
                return false;
            if (out)
                *out = new T();
            return true;
        }

        // The device algorithm with its configure and compute calls recorded.
        class SpyDeviceAlgorithm : public VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::Device>
        {
        public:
            static bool createCompatible(const DataList& data, Algorithm** out)
            {
                return createWithoutInput<SpyDeviceAlgorithm>(data, out);
            }
            void configure(const Properties* record) override
            {
                if (record)
                    configured.push_back(*record);
                VideoStreamIoAlgorithmHelper::configure(record);
            }
            void compute() override
            {
                ++computes;
                VideoStreamIoAlgorithmHelper::compute();
            }

            std::vector<Properties> configured;
            int computes = 0;
        };

        class SpyFileAlgorithm : public VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::File>
        {
        public:
            static bool createCompatible(const DataList& data, Algorithm** out)
            {
                return createWithoutInput<SpyFileAlgorithm>(data, out);
            }
            void compute() override
            {
                ++computes;
                VideoStreamIoAlgorithmHelper::compute();
            }
            int computes = 0;
        };

        // A file-mode video algorithm that names no kind of file.
        class NoExtensionsAlgorithm : public VideoStreamIoAlgorithm
        {
        public:
            static bool createCompatible(const DataList& data, Algorithm** out)
            {
                return createWithoutInput<NoExtensionsAlgorithm>(data, out);
            }
            NoExtensionsAlgorithm() : VideoStreamIoAlgorithm(File) {}
            std::vector<std::string> supportedFileExtensions() const override { return {}; }
        };

        // An IO algorithm that is not a video one: compute succeeds and hands over what the test put in.
        class PlainIoAlgorithm : public IoAlgorithm
        {
        public:
            static inline std::function<OwningDataList()> makeOutput;
            static bool createCompatible(const DataList& data, Algorithm** out)
            {
                return createWithoutInput<PlainIoAlgorithm>(data, out);
            }
            PlainIoAlgorithm() : IoAlgorithm(0, 0) {}
            void compute() override
            {
                ++computes;
                setStatus(Success);
            }
            OwningDataList takeOutput() override { return makeOutput(); }
            int computes = 0;
        };

        class TestFactory : public AlgorithmFactory
        {
        public:
            TestFactory() : AlgorithmFactory("Stream")
            {
                registerAlgorithm<SpyFileAlgorithm>("VideoStreamIoFile", "IO;Streaming;Video File Stream", {},
                                                    std::nullopt);
                registerAlgorithm<SpyDeviceAlgorithm>("VideoStreamIoDevice", "IO;Streaming;Video Camera Stream", {},
                                                      std::nullopt);
                registerAlgorithm<NoExtensionsAlgorithm>("NoExtensions", "IO;Anything", {}, std::nullopt);
                registerAlgorithm<PlainIoAlgorithm>("Plain", "IO;Plain Data", {}, std::nullopt);
            }
        };

        std::string text(const Properties& record, const std::string& key)
        {
            std::string value;
            record.param(key, value);
            return value;
        }

        int number(const Properties& record, const std::string& key)
        {
            int value = -100;
            record.param(key, value);
            return value;
        }

        // A testsrc video, 160 x 120 at 30 fps, written by the ffmpeg CLI.
        bool writeTestVideo(const std::string& path)
        {
            const Testing::ToolResult result = Testing::runTool(
                {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=160x120:rate=30", "-frames:v", "30", "-c:v", "mpeg4", path});
            return result.status && *result.status == 0;
        }
    } // namespace

    class StreamIoControllerTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            Testing::registerTestCameraBackend();
            VideoCameraIoFactory::get()->registerBackend(
                "Second", [] { return g_secondDevices; },
                [](const std::string& path) -> std::unique_ptr<VideoCameraStream> {
                    for (const Device& d : g_secondDevices)
                        if (d.uniqueId == path)
                            return std::make_unique<Testing::TestCameraStream>(d);
                    return nullptr;
                });
        }

        void SetUp() override
        {
            Testing::setTestCameraDevices({});
            g_secondDevices.clear();
            QtHelpers::resetDialogs();
        }

        // The algorithm of that id, placed in the window with its controller, as the host places them.
        template <typename T> T* place(const std::string& id)
        {
            std::unique_ptr<Algorithm> created = factory.instantiateAlgorithm(id, DataList());
            auto* algorithm = dynamic_cast<T*>(created.get());
            if (!algorithm)
                return nullptr;
            window.addAlgorithm(std::move(created));
            controller = static_cast<StreamIoController*>(
                window.addController(std::make_unique<StreamIoController>(algorithm, true)));
            controller->init();
            return algorithm;
        }

        // Runs the controller with the scripted answers; returns what the modal widgets showed.
        std::vector<Modal> run(std::deque<int> answers = {})
        {
            ModalAnswerer answerer(std::move(answers));
            controller->run();
            return answerer.seen;
        }

        // Whether the algorithm asked once, with true, to be closed, and nothing else asked since `before`
        // requests.
        bool closedOnce(const Algorithm* algorithm, size_t before = 0) const
        {
            const auto& requests = window.closeRequests();
            return requests.size() == before + 1 && requests.back().algorithm == algorithm && requests.back().flag;
        }

        // Keeps the expected lines (a camera that cannot open) off stderr; the cases check the ones they expect.
        LogCapture log;
        TestFactory factory;
        MainWindowBase window;
        StreamIoController* controller = nullptr;
    };

    TEST_F(StreamIoControllerTest, OneCameraWithOneFormatRunsWithoutAskingAndIsRecorded)
    {
        Testing::setTestCameraDevices({device("only", "Only Camera", {makeFormat(4, 320, 240, 30)})});
        auto* algorithm = place<SpyDeviceAlgorithm>("Stream.VideoStreamIoDevice");
        ASSERT_NE(algorithm, nullptr);
        EXPECT_FALSE(controller->firstFlag());
        EXPECT_FALSE(controller->secondFlag());

        EXPECT_TRUE(run().empty()) << "nothing to choose: no dialog";
        ASSERT_EQ(algorithm->configured.size(), 1u);
        const Properties& record = algorithm->configured[0];
        EXPECT_EQ(record.params(), (std::vector<std::string>{"mode", "devicePath", "formatIdx"}));
        EXPECT_EQ(number(record, "mode"), 1);
        EXPECT_EQ(text(record, "devicePath"), "only");
        EXPECT_EQ(number(record, "formatIdx"), 0);
        EXPECT_EQ(algorithm->computes, 1);

        const std::vector<Data*> items = window.dataModel().items();
        ASSERT_EQ(items.size(), 1u);
        auto* camera = dynamic_cast<VideoCameraStream*>(items[0]);
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(camera->currentState(), Stream::Running);
        EXPECT_EQ(camera->format().width, 320u);

        // A camera is remembered under the algorithm's name; its configuration is read once the camera was
        // handed over, so it holds "Camera" and the configured path and format.
        ASSERT_EQ(window.recentFiles().size(), 1u);
        const MainWindowBase::RecentFile& recent = window.recentFiles()[0];
        EXPECT_EQ(recent.algorithmId, "Stream.VideoStreamIoDevice");
        EXPECT_EQ(recent.name, "Video Camera Stream");
        EXPECT_EQ(recent.config.name(), "Config");
        EXPECT_EQ(number(recent.config, "mode"), 1);
        EXPECT_EQ(text(recent.config, "displayString"), "Camera");
        EXPECT_EQ(text(recent.config, "devicePath"), "only");
        uint64_t width = 0;
        EXPECT_TRUE(recent.config.param("width", width));
        EXPECT_EQ(width, 320u);
        EXPECT_TRUE(closedOnce(algorithm));

        EXPECT_EQ(log.count(2, kCategory, "Using backend: Test"), 1);
        int available = 0;
        for (const std::string& message : log.messages())
            if (message.rfind("Available backends: ", 0) == 0)
            {
                ++available;
                EXPECT_TRUE(message == "Available backends: Test Second " ||
                            message == "Available backends: Second Test ")
                    << message;
            }
        EXPECT_EQ(available, 1);
        EXPECT_TRUE(camera->closeAsync().wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    }

    // The resolution chooser: its labels, and what each answer writes. A camera without formats and a closed
    // chooser both write -1, and the run computes and closes all the same.
    TEST_F(StreamIoControllerTest, TheResolutionChoice)
    {
        struct Row
        {
            const char* name;
            std::vector<Testing::Format> formats;
            std::deque<int> answers;
            bool asked;
            int formatIdx;
            bool running;
        };
        const std::vector<Testing::Format> three = {makeFormat(0, 640, 480, 29.97), makeFormat(1, 1280, 720, 60),
                                                    makeFormat(2, 1280, 720, 15)};
        const Row rows[] = {
            {"no formats", {}, {}, false, -1, false},
            {"three formats, the second chosen", three, {1}, true, 1, true},
            {"three formats, the chooser closed", three, {-1}, true, -1, false},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            Testing::setTestCameraDevices({device("cam", "Camera", row.formats)});
            const size_t before = window.closeRequests().size();
            log.clear();
            auto* algorithm = place<SpyDeviceAlgorithm>("Stream.VideoStreamIoDevice");
            ASSERT_NE(algorithm, nullptr);
            const std::vector<Modal> seen = run(row.answers);
            ASSERT_EQ(seen.size(), row.asked ? 1u : 0u);
            if (row.asked)
            {
                EXPECT_EQ(seen[0].title, "Choose resolution");
                EXPECT_EQ(seen[0].items, (std::vector<std::string>{"1280x720 @ 60 fps RGB3", "1280x720 @ 15 fps RGB3",
                                                                   "640x480 @ 29.97 fps RGB3"}));
                EXPECT_TRUE(seen[0].flags.testFlag(Qt::WindowTitleHint));
                EXPECT_TRUE(seen[0].flags.testFlag(Qt::WindowSystemMenuHint));
                EXPECT_GE(seen[0].minimumSize.width(), 320);
                EXPECT_GE(seen[0].minimumSize.height(), 120);
            }
            ASSERT_EQ(algorithm->configured.size(), 1u);
            EXPECT_EQ(number(algorithm->configured[0], "formatIdx"), row.formatIdx);
            EXPECT_EQ(algorithm->computes, 1);
            EXPECT_EQ(algorithm->status(), row.running ? 0 : 1);
            EXPECT_EQ(log.count(4, "Stream.VideoStreamIoAlgorithm", "Could not open video stream"), row.running ? 0 : 1);
            EXPECT_TRUE(closedOnce(algorithm, before));
            const std::vector<Data*> items = window.dataModel().items();
            EXPECT_EQ(items.size(), row.running ? 1u : 0u);
            // A failed camera has no location, so no box tells of it.
            for (const Modal& m : seen)
                EXPECT_FALSE(m.isMessageBox);

            // The next row starts from an empty data model.
            window.dataModel().clear();
        }
    }

    TEST_F(StreamIoControllerTest, ACancelledBackEndOrCameraChoiceEndsTheRun)
    {
        Testing::setTestCameraDevices({device("a", "A", {makeFormat(0, 320, 240, 30)})});
        g_secondDevices = {device("b", "B", {makeFormat(0, 320, 240, 30)})};
        auto* algorithm = place<SpyDeviceAlgorithm>("Stream.VideoStreamIoDevice");
        ASSERT_NE(algorithm, nullptr);
        std::vector<Modal> seen = run({-1});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Choose backend");
        EXPECT_EQ(std::set<std::string>(seen[0].items.begin(), seen[0].items.end()),
                  (std::set<std::string>{"Test", "Second"}));
        EXPECT_TRUE(algorithm->configured.empty());
        EXPECT_EQ(algorithm->computes, 0);
        EXPECT_TRUE(window.closeRequests().empty());

        // The camera chooser's labels: a USB device's short id follows its name; an id of four "&"-separated
        // parts shows only the second, one of three or five parts shows whole.
        g_secondDevices.clear();
        Testing::setTestCameraDevices({
            device("\\\\?\\USB#vid_1&pid_2&mi_0#7&abc&0&0000#{guid}", "Three", {}),
            device("\\\\?\\usb#vid_1&pid_2&mi_0&x#7&abc#{guid}", "Four", {}),
            device("\\\\?\\usb#a&b&c&d&e#1", "Five", {}),
            device("/dev/video0", "Plain", {}),
        });
        seen = run({-1});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Choose camera");
        EXPECT_EQ(seen[0].items,
                  (std::vector<std::string>{"Three vid_1&pid_2&mi_0", "Four pid_2", "Five a&b&c&d&e", "Plain"}));
        EXPECT_TRUE(algorithm->configured.empty());
        EXPECT_EQ(algorithm->computes, 0);
        EXPECT_TRUE(window.closeRequests().empty());

        // Chosen: the second camera, which has no formats.
        seen = run({1});
        ASSERT_EQ(algorithm->configured.size(), 1u);
        EXPECT_EQ(text(algorithm->configured[0], "devicePath"), "\\\\?\\usb#vid_1&pid_2&mi_0&x#7&abc#{guid}");
        EXPECT_EQ(number(algorithm->configured[0], "formatIdx"), -1);
        EXPECT_TRUE(closedOnce(algorithm));
    }

    TEST_F(StreamIoControllerTest, AVideoFileIsAskedForLoadedAndRecorded)
    {
        Testing::TempDir dir;
        const std::string path = dir.path("clip.one.mkv");
        ASSERT_TRUE(writeTestVideo(path));

        auto* algorithm = place<SpyFileAlgorithm>("Stream.VideoStreamIoFile");
        ASSERT_NE(algorithm, nullptr);
        EXPECT_TRUE(run().empty());
        ASSERT_EQ(QtHelpers::dialogRecords().size(), 1u);
        const QtHelpers::DialogRecord asked = QtHelpers::dialogRecords()[0];
        EXPECT_EQ(asked.kind, "open");
        EXPECT_EQ(asked.filter, "Video File Stream (*.avi *.mkv *.mov *.mp4 *.wmv *.ogv *.gif);;All files (*)");
        EXPECT_EQ(asked.settingsKey, "IoController/Video File Stream/openFile");
        EXPECT_EQ(asked.caption, "Load data");
        EXPECT_EQ(algorithm->computes, 0) << "cancelled: nothing computed or closed";
        EXPECT_TRUE(window.closeRequests().empty());

        // Answered: the stream, named after the file, runs in the data model, and the file is remembered.
        QtHelpers::queueDialogAnswer(QString::fromStdString(path));
        EXPECT_TRUE(run().empty());
        EXPECT_EQ(algorithm->computes, 1);
        const std::vector<Data*> items = window.dataModel().items();
        ASSERT_EQ(items.size(), 1u);
        auto* stream = dynamic_cast<VideoFileStream*>(items[0]);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->name(), "clip.one");
        EXPECT_EQ(stream->currentState(), Stream::Running);
        ASSERT_EQ(window.recentFiles().size(), 1u);
        const MainWindowBase::RecentFile& recent = window.recentFiles()[0];
        EXPECT_EQ(recent.algorithmId, "Stream.VideoStreamIoFile");
        EXPECT_EQ(recent.name, path);
        EXPECT_EQ(recent.config.name(), "Config");
        EXPECT_EQ(number(recent.config, "mode"), 0);
        EXPECT_EQ(text(recent.config, "filename"), path);
        EXPECT_TRUE(closedOnce(algorithm));
        EXPECT_TRUE(stream->closeAsync().wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    }

    TEST_F(StreamIoControllerTest, AMissingFileIsReportedAndClosed)
    {
        Testing::TempDir dir;
        auto* algorithm = place<SpyFileAlgorithm>("Stream.VideoStreamIoFile");
        ASSERT_NE(algorithm, nullptr);
        QtHelpers::queueDialogAnswer(QString::fromStdString(dir.path("absent.mkv")));
        const std::vector<Modal> seen = run();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].isMessageBox);
        EXPECT_EQ(seen[0].title, "Load data");
        EXPECT_EQ(seen[0].text, "Could not load data");
        EXPECT_EQ(algorithm->computes, 1);
        EXPECT_TRUE(window.dataModel().items().empty());
        EXPECT_TRUE(window.recentFiles().empty());
        EXPECT_TRUE(closedOnce(algorithm));

        // With the report flag off the failure is not shown; the algorithm is closed all the same.
        auto* quiet = place<SpyFileAlgorithm>("Stream.VideoStreamIoFile");
        controller->setReportErrors(false);
        QtHelpers::queueDialogAnswer(QString::fromStdString(dir.path("absent.mkv")));
        EXPECT_TRUE(run().empty());
        ASSERT_EQ(window.closeRequests().size(), 2u);
        EXPECT_EQ(window.closeRequests()[1].algorithm, quiet);
    }

    TEST_F(StreamIoControllerTest, AnAlgorithmWithoutExtensionsOffersAllFiles)
    {
        ASSERT_NE(place<NoExtensionsAlgorithm>("Stream.NoExtensions"), nullptr);
        run();
        ASSERT_EQ(QtHelpers::dialogRecords().size(), 1u);
        EXPECT_EQ(QtHelpers::dialogRecords()[0].filter, "All files (*)");
        EXPECT_EQ(QtHelpers::dialogRecords()[0].settingsKey, "IoController/Anything/openFile");
    }

    // An IO algorithm that is not a video one is computed at once; its output decides what the model gets.
    TEST_F(StreamIoControllerTest, AnotherIoAlgorithmsOutput)
    {
        // Neither an image nor a tracking item: the box, also with the report flag off.
        PlainIoAlgorithm::makeOutput = [] {
            OwningDataList list;
            list.add(std::make_unique<Data>("plain"));
            return list;
        };
        auto* plain = place<PlainIoAlgorithm>("Stream.Plain");
        ASSERT_NE(plain, nullptr);
        controller->setReportErrors(false);
        std::vector<Modal> seen = run();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].isMessageBox);
        EXPECT_EQ(seen[0].title, "Load data");
        EXPECT_EQ(seen[0].text, "Could not load data");
        EXPECT_EQ(plain->computes, 1);
        EXPECT_TRUE(window.dataModel().items().empty());
        EXPECT_TRUE(closedOnce(plain));

        // A tracking stream keeps its own name; the recent entry names the algorithm.
        PlainIoAlgorithm::makeOutput = [] {
            OwningDataList list;
            list.add(std::make_unique<Data>("plain"));
            list.add(std::make_unique<Testing::TestTrackingStream>());
            return list;
        };
        place<PlainIoAlgorithm>("Stream.Plain");
        seen = run();
        EXPECT_TRUE(seen.empty());
        const std::vector<Data*> items = window.dataModel().items();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_NE(dynamic_cast<Testing::TestTrackingStream*>(items[0]), nullptr);
        EXPECT_EQ(items[0]->name(), "Test tracking stream");
        ASSERT_EQ(window.recentFiles().size(), 1u);
        EXPECT_EQ(window.recentFiles()[0].algorithmId, "Stream.Plain");
        EXPECT_EQ(window.recentFiles()[0].name, "Plain Data");
        EXPECT_EQ(window.closeRequests().size(), 2u);
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
