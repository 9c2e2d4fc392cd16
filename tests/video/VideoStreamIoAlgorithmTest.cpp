// The video IO algorithm on the test camera back end and on real files: which format a request picks, the
// keys it reads and writes, and compute's open, start and hand-over. The file stream's files are written by
// the ffmpeg CLI.
#include "Stream/video/VideoStreamIoAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Stream/core/ImageStream.h"
#include "Stream/video/VideoCameraIoFactory.h"
#include "Stream/video/VideoCameraStreamOpenPnp.h"
#include "Stream/video/VideoFileStream.h"
#include "tests/video/VideoTestSupport.h"
#include "tests/video/support/TestCamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Testing::Device;
        using Testing::Format;
        using Testing::makeFormat;
        // The log category that the counts in these tests look under.
        const char* const kCategory = "Stream.VideoStreamIoAlgorithm";

        // Takes the format by value, so the caller's copy keeps its code. The result differs from
        // it in the code alone.
        Format withCode(Format format, const std::string& fourcc)
        {
            format.fourcc = fourcc;
            return format;
        }

        // The id is what a "devicePath" key has to match, and the name is what comes back as
        // "displayString".
        Device device(const std::string& id, const std::string& name, std::vector<Format> formats)
        {
            Device d;
            d.name = name;
            d.uniqueId = id;
            d.formats = std::move(formats);
            return d;
        }

        // "three": 1280x720 at 30 and 60 and 1280x1024 at 15, listed 1280x1024@15, 1280x720@60, 1280x720@30.
        // "twins": two 1280x720 at 30 that differ only in their code, in no defined order. "bare": no formats.
        void scriptDevices()
        {
            // The first argument of makeFormat is the back end's own number, which is not the
            // position in the sorted list. For "three" the order is reversed: position 0 is number
            // 2 (1280x1024), position 1 is number 1 and position 2 is number 0.
            Testing::setTestCameraDevices({
                device("three", "Three Formats", {makeFormat(0, 1280, 720, 30), makeFormat(1, 1280, 720, 60),
                                                  makeFormat(2, 1280, 1024, 15)}),
                device("twins", "Twin Formats",
                       {withCode(makeFormat(0, 1280, 720, 30), "YUYV"), withCode(makeFormat(1, 1280, 720, 30), "MJPG")}),
                device("bare", "No Formats", {}),
            });
        }

        // Puts a format into one line of text, so that a failed comparison prints both sides
        // readably. The back end's number is left out, so a test that cares about it has to
        // compare index as well.
        std::string describe(const Format& f)
        {
            return std::to_string(f.width) + "x" + std::to_string(f.height) + "@" + std::to_string(f.fps) + " " +
                   f.fourcc;
        }

        // The formats of a device as the back end lists them (sorted).
        std::vector<Format> listed(const std::string& id)
        {
            // Asks the "Test" back end alone. An id it does not list gives an empty vector, so a
            // caller must check the size before it indexes the result.
            for (const Device& d : VideoCameraIoFactory::get()->devices("Test"))
                if (d.uniqueId == id)
                    return d.formats;
            return {};
        }

        // Whether the stream's future resolved true within a bound.
        bool settledTrue(std::shared_future<bool> future)
        {
            // The bounded wait comes first because get() on a future that never settles would
            // block the whole test run. A timeout therefore counts as false, and get() is then not
            // reached.
            return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
        }

        // A testsrc video of `frames` frames, 160 x 120 at 30 fps, written by the ffmpeg CLI.
        bool writeTestVideo(const std::string& path, int frames)
        {
            // An empty status means that the tool did not start or ran past its time bound. Both
            // count as failure, like a non-zero exit code.
            const Testing::ToolResult result = Testing::runTool(
                {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=160x120:rate=30", "-frames:v", std::to_string(frames), "-c:v", "mpeg4", path});
            return result.status && *result.status == 0;
        }
    } // namespace

    // The back ends are registered once for the whole suite, while the device list is scripted
    // again before each test. A test can therefore rely on "three", "twins" and "bare" whatever
    // ran before it.
    class VideoStreamIoAlgorithmTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            Testing::registerTestCameraBackend();
            // The plug-in's back end as its start-up registers it; without the capture library it lists nothing.
            VideoCameraIoFactory::get()->registerBackend(
                "OpenPNP", [] { return VideoCameraStreamOpenPnp::enumerateDevices(); },
                [](const std::string& path) -> std::unique_ptr<VideoCameraStream> {
                    return std::make_unique<VideoCameraStreamOpenPnp>(path);
                });
        }

        void SetUp() override { scriptDevices(); }
    };

    // Each row configures a fresh device-mode algorithm with "mode" 1, the device path and the request, and
    // names the format it must end with. The rows walk the choice in its order: width, then height (or the
    // largest), then the rate (within 0.5, or the highest), then the code, and the fall-backs of each step.
    TEST_F(VideoStreamIoAlgorithmTest, ConfigureChoosesTheRequestedFormat)
    {
        // The expected formats are taken from the list itself, since the order of the two twins is
        // not defined. The size checks below must stay ahead of the table, which indexes up to
        // three[2] and twins[1].
        const std::vector<Format> three = listed("three");
        const std::vector<Format> twins = listed("twins");
        ASSERT_EQ(three.size(), 3u);
        ASSERT_EQ(twins.size(), 2u);

        struct Row
        {
            const char* name;
            const char* device;
            // Adds the row's own keys to a record that already holds "mode" and "devicePath".
            std::function<void(Properties&)> request;
            Format expected;
            // Whether configure has to log its fall-back message, once. Falling back on the rate
            // or the code is silent; falling back on the width or the height is not.
            bool warned;
        };
        const std::vector<Row> rows = {
            {"width alone: the largest height, then its only rate", "three",
             [](Properties& p) { p.setParam("width", 1280); }, three[0], false},
            {"a rate within 0.5", "three",
             [](Properties& p) {
                 p.setParam("width", 1280);
                 p.setParam("height", 720);
                 // 29.7 is 0.3 away from 30 and 30.3 away from 60, so just the 30 fps format stays
                 // in the choice.
                 p.setParam("fps", 29.7);
             },
             makeFormat(0, 1280, 720, 30), false},
            {"no rate within 0.5 keeps both, and the first of them is used", "three",
             [](Properties& p) {
                 p.setParam("width", 1280);
                 p.setParam("height", 720);
                 // 45 is 15 away from both 30 and 60, so neither matches. Both stay in the choice,
                 // and 60 comes first in the list.
                 p.setParam("fps", 45.0);
             },
             makeFormat(1, 1280, 720, 60), false},
            {"without a rate the highest", "three",
             [](Properties& p) {
                 p.setParam("width", 1280);
                 p.setParam("height", 720);
             },
             makeFormat(1, 1280, 720, 60), false},
            {"height 0 is the largest height", "three",
             [](Properties& p) {
                 p.setParam("width", 1280);
                 // Zero counts as no height given: of 1024 and 720 the larger wins, which leaves
                 // 1280x1024 at 15, and no warning is due.
                 p.setParam("height", 0);
             },
             three[0], false},
            {"the second code", "twins",
             [&](Properties& p) {
                 p.setParam("width", 1280);
                 p.setParam("height", 720);
                 // The code is read from the list, so the row asks for the second twin whichever
                 // of the two that is.
                 p.setParam("codec", twins[1].fourcc);
             },
             twins[1], false},
            {"an unknown code: the first in list order", "twins",
             [](Properties& p) {
                 p.setParam("width", 1280);
                 p.setParam("height", 720);
                 p.setParam("codec", "H264");
             },
             twins[0], false},
            {"no code: the first in list order", "twins",
             [](Properties& p) {
                 p.setParam("width", 1280);
                 p.setParam("height", 720);
             },
             twins[0], false},
            {"an unknown width falls back to the largest", "three", [](Properties& p) { p.setParam("width", 999); },
             three[0], true},
            {"an unknown height falls back to the largest", "three",
             [](Properties& p) {
                 p.setParam("width", 1280);
                 // "three" has no 480 at any width. The result is the largest format with a
                 // warning, not the 720 that would be nearest.
                 p.setParam("height", 480);
             },
             three[0], true},
            {"no request: the largest", "three", [](Properties&) {}, three[0], false},
            {"a position", "three", [](Properties& p) { p.setParam("formatIdx", 1); }, three[1], false},
            {"a position beats width and height", "three",
             [](Properties& p) {
                 // Position 2 is 1280x720 at 30, while the width and height below describe
                 // 1280x1024, which is position 0. The two requests disagree on purpose, so the
                 // result shows which one counts.
                 p.setParam("formatIdx", 2);
                 p.setParam("width", 1280);
                 p.setParam("height", 1024);
             },
             three[2], false},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            // A new capture for each row keeps a warning from one row out of the count of the
            // next.
            LogCapture log;
            VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::Device);
            Properties record;
            record.setParam("mode", 1);
            record.setParam("devicePath", std::string(row.device));
            row.request(record);
            algorithm.configure(&record);
            // A failed ASSERT leaves the whole test, so later rows do not run. It is needed here
            // because the checks below ask for the format of a camera that must exist.
            ASSERT_NE(algorithm.stream(), nullptr);
            EXPECT_EQ(describe(algorithm.format()), describe(row.expected));
            // Needed besides the text comparison, which does not contain the number. For position
            // 0 of "three" the number must be 2, so an algorithm that stored the list position
            // would fail here.
            EXPECT_EQ(algorithm.format().index, row.expected.index) << "the back end's own number is kept";
            EXPECT_EQ(log.count(3, kCategory, "Did not find requested format. Falling back to default format"),
                      row.warned ? 1 : 0);
            // The fall-back is logged at level 3. Nothing at level 4 or above may appear, because
            // a camera was still found.
            EXPECT_TRUE(log.recordsAtLeast(4).empty());
        }
    }

    // "formatIdx" -1 is "no format chosen": the camera refuses it, keeps no format and cannot be opened.
    TEST_F(VideoStreamIoAlgorithmTest, NoChosenFormatLetsComputeFail)
    {
        // One value below the list, the first position past its three entries, and one far beyond
        // it. All three must end the same way.
        for (int position : {-1, 3, 1000})
        {
            SCOPED_TRACE(position);
            LogCapture log;
            VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::Device);
            Properties record;
            record.setParam("mode", 1);
            record.setParam("devicePath", std::string("three"));
            record.setParam("formatIdx", position);
            algorithm.configure(&record);
            // configure still makes the camera for a bad position. The failure shows up later,
            // when compute tries to open it.
            ASSERT_NE(algorithm.stream(), nullptr);
            EXPECT_EQ(algorithm.format().width, 0u) << "the camera keeps its default format";
            algorithm.compute();
            EXPECT_EQ(algorithm.status(), 1);
            EXPECT_EQ(log.count(4, kCategory, "Could not open video stream"), 1);
            // After the failed open the algorithm no longer holds the camera, so there is nothing
            // to hand over either.
            EXPECT_EQ(algorithm.stream(), nullptr);
            EXPECT_EQ(algorithm.takeOutput().size(), 0u);
        }
    }

    // A requested width has to be looked up in the device's formats. With an empty list that fails
    // in configure already, before any compute.
    TEST_F(VideoStreamIoAlgorithmTest, ACameraWithoutFormatsAndARequestedWidthGivesNoStream)
    {
        LogCapture log;
        VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::Device);
        Properties record;
        record.setParam("mode", 1);
        record.setParam("devicePath", std::string("bare"));
        record.setParam("width", 1280);
        algorithm.configure(&record);
        EXPECT_EQ(log.count(4, kCategory, "Camera cannot be opened. No supported formats"), 1);
        EXPECT_EQ(algorithm.stream(), nullptr);
        // The algorithm reports a default-constructed format while it has no camera.
        EXPECT_EQ(describe(algorithm.format()), describe(Format()));

        // Without a requested width the camera is kept, with its default format.
        log.clear();
        // The same algorithm and record are used again, so this also shows that the earlier
        // failure does not stick.
        record.removeParam("width");
        algorithm.configure(&record);
        EXPECT_NE(algorithm.stream(), nullptr);
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
    }

    // First brings the algorithm into a known state, then offers records whose mode is unknown or
    // absent. The stream, path, format and location must all survive them.
    TEST_F(VideoStreamIoAlgorithmTest, AnUnknownModeOrNoModeChangesNothing)
    {
        VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::Device);
        Properties first;
        first.setParam("mode", 1);
        first.setParam("devicePath", std::string("three"));
        first.setParam("backend", std::string("Test"));
        first.setParam("formatIdx", 2);
        algorithm.configure(&first);
        // Kept just to compare addresses: the same pointer afterwards means that configure did not
        // rebuild the stream.
        ImageStream* const held = algorithm.stream();
        ASSERT_NE(held, nullptr);
        const std::string format = describe(algorithm.format());

        struct Row
        {
            const char* name;
            int mode; // -1: no "mode"
            const char* logged;
        };
        // The negative mode is -100 because -1 already stands for "no mode" in this table.
        const Row rows[] = {{"mode 2", 2, "Unknown mode"}, {"a negative mode", -100, "Unknown mode"}, {"no mode", -1, nullptr}};
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture log;
            Properties record;
            if (row.mode != -1)
                record.setParam("mode", row.mode);
            // The values differ from those of the first record, so a key taken over by mistake
            // would show: "twins" for "three", a location that is no longer empty, or position 0
            // for position 2.
            record.setParam("devicePath", std::string("twins"));
            record.setParam("filename", std::string("/tmp/x.mkv"));
            record.setParam("formatIdx", 0);
            algorithm.configure(&record);
            EXPECT_EQ(algorithm.mode(), VideoStreamIoAlgorithm::Device);
            EXPECT_EQ(algorithm.devicePath(), "three");
            EXPECT_EQ(algorithm.backend(), "Test");
            EXPECT_EQ(algorithm.location(), "");
            EXPECT_EQ(algorithm.stream(), held);
            EXPECT_EQ(describe(algorithm.format()), format);
            // An unknown mode is logged once, while a record without a mode is passed over
            // silently.
            EXPECT_EQ(log.count(4, kCategory, "Unknown mode"), row.logged ? 1 : 0);
        }

        // "backend" is read before the mode is judged.
        LogCapture log;
        // Mode 7 is as unknown as those above, yet the new back end name is stored. The rows above
        // kept "Test" because their records have no "backend" key.
        Properties record;
        record.setParam("mode", 7);
        record.setParam("backend", std::string("Other"));
        algorithm.configure(&record);
        EXPECT_EQ(algorithm.backend(), "Other");
    }

    // Walks configuration through a file algorithm without and with a location, then a device
    // algorithm without and with a camera. The key lists are compared as vectors, so their order
    // counts too.
    TEST_F(VideoStreamIoAlgorithmTest, ConfigurationWritesTheKeysOfItsMode)
    {
        VideoStreamIoAlgorithm file(VideoStreamIoAlgorithm::File);
        Properties empty;
        file.configuration(&empty);
        EXPECT_EQ(empty.params(), (std::vector<std::string>{"mode", "filename"})) << "no location yet";

        Properties record;
        record.setParam("mode", 0);
        record.setParam("filename", std::string("/data/clip.mkv"));
        file.configure(&record);
        // The test never creates this file, so the stream has to come from the name alone. Opening
        // is left to compute.
        auto* held = dynamic_cast<VideoFileStream*>(file.stream());
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->filename(), "/data/clip.mkv");
        EXPECT_EQ(held->name(), "Video File Stream") << "only compute names a stream after its file";
        Properties written;
        file.configuration(&written);
        // With a location set, "location" is written too, ahead of "mode" and "filename".
        EXPECT_EQ(written.params(), (std::vector<std::string>{"location", "mode", "filename"}));
        // Starts at a value that is not expected, so the 0 checked below must really come from the
        // record.
        int mode = -1;
        std::string text;
        EXPECT_TRUE(written.param("mode", mode));
        EXPECT_EQ(mode, 0);
        EXPECT_TRUE(written.param("filename", text));
        EXPECT_EQ(text, "/data/clip.mkv");

        // "displayString" names the file when "filename" is absent.
        Properties shown;
        // The algorithm still holds "/data/clip.mkv", so the new location can come from nowhere
        // but "displayString".
        shown.setParam("mode", 0);
        shown.setParam("displayString", std::string("/data/other.mkv"));
        file.configure(&shown);
        EXPECT_EQ(file.location(), "/data/other.mkv");

        // A device algorithm without a camera: "Camera", the remembered path and the default format.
        VideoStreamIoAlgorithm camera(VideoStreamIoAlgorithm::Device);
        Properties unknown;
        unknown.setParam("mode", 1);
        unknown.setParam("devicePath", std::string("nobody-lists-this"));
        // No camera results, but the path is remembered and written out again below. A saved
        // record thus keeps its device even while the device is absent.
        camera.configure(&unknown);
        EXPECT_EQ(camera.stream(), nullptr);
        Properties device;
        camera.configuration(&device);
        EXPECT_EQ(device.params(),
                  (std::vector<std::string>{"mode", "backend", "displayString", "devicePath", "width", "height"}))
            << "fps 0 and an empty code are left out";
        EXPECT_TRUE(device.param("displayString", text));
        EXPECT_EQ(text, "Camera");
        EXPECT_TRUE(device.param("devicePath", text));
        EXPECT_EQ(text, "nobody-lists-this");
        // Starts at 1 so that the 0 below must have been read.
        uint64_t size = 1;
        EXPECT_TRUE(device.param("width", size));
        EXPECT_EQ(size, 0u);
        // The pointer is checked before it is dereferenced. The next line then looks at the type
        // held in the variant, not at a value read into a variable of the test's choosing.
        ASSERT_NE(device.value("width"), nullptr);
        EXPECT_TRUE(std::holds_alternative<uint64_t>(*device.value("width"))) << "written unsigned 64-bit";

        // "backend" declares no choices (an empty name asks for the first library, and a recording may name one
        // this machine lacks), and no list beside a declaration that nothing would read.
        EXPECT_EQ(device.paramType("backend"), ParamType::NoHint);
        EXPECT_EQ(device.paramAttributes("backend").count("values"), 0u);

        // With a camera: its name, its id and the format in use.
        Properties chosen;
        chosen.setParam("mode", 1);
        chosen.setParam("devicePath", std::string("three"));
        chosen.setParam("formatIdx", 1);
        // The same algorithm that had no camera before now gets one. Position 1 is 1280x720 at 60,
        // hence the rate checked below.
        camera.configure(&chosen);
        Properties withCamera;
        camera.configuration(&withCamera);
        EXPECT_TRUE(withCamera.param("displayString", text));
        EXPECT_EQ(text, "Three Formats");
        EXPECT_TRUE(withCamera.param("devicePath", text));
        EXPECT_EQ(text, "three");
        double fps = 0;
        EXPECT_TRUE(withCamera.param("fps", fps));
        EXPECT_EQ(fps, 60.0);
        EXPECT_TRUE(withCamera.param("codec", text));
        EXPECT_EQ(text, "RGB3");
    }

    // A second compute must leave a running camera alone: same object, same state, status 0. The
    // hand-over afterwards empties the algorithm.
    TEST_F(VideoStreamIoAlgorithmTest, ComputeTwiceReusesTheRunningCamera)
    {
        LogCapture log;
        VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::Device);
        Properties record;
        record.setParam("mode", 1);
        record.setParam("devicePath", std::string("three"));
        record.setParam("formatIdx", 2);
        algorithm.configure(&record);
        ImageStream* const held = algorithm.stream();
        ASSERT_NE(held, nullptr);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 0);
        EXPECT_EQ(held->currentState(), Stream::Running);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 0);
        EXPECT_EQ(algorithm.stream(), held);
        EXPECT_EQ(held->currentState(), Stream::Running);

        // After this call the list holds the stream and the algorithm does not. The raw pointer
        // stays usable for as long as the list lives, which is until the end of the test.
        OwningDataList output = algorithm.takeOutput();
        ASSERT_EQ(output.size(), 1u);
        EXPECT_EQ(output[0], held);
        EXPECT_EQ(algorithm.stream(), nullptr);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u);
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
        // The stream is closed while the output list still holds it.
        EXPECT_TRUE(settledTrue(held->closeAsync()));
    }

    // A path that no back end lists leaves compute to ask the back end named by "backend" directly.
    TEST_F(VideoStreamIoAlgorithmTest, APathNoBackEndListsFailsOnTheNamedBackEnd)
    {
        LogCapture log;
        VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::Device);
        Properties record;
        record.setParam("mode", 1);
        record.setParam("devicePath", std::string("unplugged"));
        record.setParam("backend", std::string("OpenPNP"));
        // configure finds no camera for the path and leaves the stream null. That alone is no
        // error yet; compute is what fails and logs.
        algorithm.configure(&record);
        EXPECT_EQ(algorithm.stream(), nullptr);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 1);
        EXPECT_EQ(log.count(4, kCategory, "Could not open video stream"), 1);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u);

        // The same on the test back end, which opens a camera bound to no device.
        Properties onTest;
        // This record has no "devicePath" key, so it names no device for the test back end to
        // open.
        onTest.setParam("mode", 1);
        onTest.setParam("backend", std::string("Test"));
        algorithm.configure(&onTest);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 1);
        // The capture has been running since the start of the test, so the count includes the
        // failure above: one and one make two.
        EXPECT_EQ(log.count(4, kCategory, "Could not open video stream"), 2);
    }

    TEST_F(VideoStreamIoAlgorithmTest, AFileIsOpenedStartedAndNamedAfterItself)
    {
        // Declared first and therefore destroyed last, after the stream that reads from the
        // directory is gone.
        Testing::TempDir dir;
        // The second dot matters: the stream must be named "a.b", so just the last extension is
        // cut off.
        const std::string path = dir.path("a.b.mkv");
        ASSERT_TRUE(writeTestVideo(path, 30));

        LogCapture log;
        VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::File);
        // Setting the location is enough here; no record and no configure are needed before
        // compute.
        algorithm.setLocation(path);
        algorithm.compute();
        EXPECT_EQ(algorithm.status(), 0);
        OwningDataList output = algorithm.takeOutput();
        ASSERT_EQ(output.size(), 1u);
        auto* stream = dynamic_cast<VideoFileStream*>(output[0]);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->name(), "a.b");
        EXPECT_EQ(stream->filename(), path);
        EXPECT_EQ(stream->currentState(), Stream::Running);
        EXPECT_EQ(algorithm.takeOutput().size(), 0u) << "handed over once";
        EXPECT_TRUE(settledTrue(stream->closeAsync()));
        // Has to be checked before the missing file below, which logs a level 4 message into the
        // same capture.
        EXPECT_TRUE(log.recordsAtLeast(4).empty());

        // A file that is not there: no stream, status 1.
        VideoStreamIoAlgorithm missing(VideoStreamIoAlgorithm::File);
        // The directory exists but nothing was written under this name, so it is the open that
        // fails.
        missing.setLocation(dir.path("absent.mkv"));
        missing.compute();
        EXPECT_EQ(missing.status(), 1);
        EXPECT_EQ(log.count(4, kCategory, "Could not open video stream"), 1);
        EXPECT_EQ(missing.takeOutput().size(), 0u);
    }
} // namespace Veltrano
