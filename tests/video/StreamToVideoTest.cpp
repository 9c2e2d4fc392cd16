// Recording an image stream into a video file, checked with the ffmpeg and ffprobe programs.
#include "Host/core/LogCapture.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Stream/gui/ImageStreamCache.h"
#include "Stream/gui/StreamSharedImageSet.h"
#include "Stream/video/StreamToVideoAlgorithm.h"
#include "Stream/video/StreamToVideoRecorder.h"
#include "LiveVideoTestSupport.h"
#include "StreamToVideoTestSupport.h"
#include "tests/video/support/TestCamera.h"
#include "VideoTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Pairs = std::vector<std::pair<std::string, std::string>>;
        using Testing::ManualImageStream;

        const char* const algorithmCategory = "StreamToVideoAlgorithm";
        const char* const recorderCategory = "StreamToVideoRecorder";
        const char* const malformed = "Invalid parameters format, expected 'key1=value1 ; key2=value2 ; ...";

        // ffprobe's stream and format fields of a file, counting its frames.
        std::map<std::string, std::string> probe(const std::string& path)
        {
            return Testing::probeFields(
                path, "stream=codec_name,width,height,r_frame_rate,nb_read_frames:format=format_name");
        }

        // The CLI's decode into packed RGB with an exact conversion (the shared helper converts fast and coarse).
        std::vector<std::vector<uint8_t>> decodeExactly(const std::string& path, int width, int height)
        {
            std::vector<std::vector<uint8_t>> frames;
            const std::string raw = path + ".exact.rgb";
            const Testing::ToolResult result = Testing::runTool(
                {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", path, "-sws_flags",
                 "bicubic+accurate_rnd+full_chroma_int", "-pix_fmt", "rgb24", "-f", "rawvideo", raw});
            if (result.status != 0)
                return frames;
            const std::vector<uint8_t> bytes = Testing::readFile(raw);
            const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
            for (size_t offset = 0; offset + frameBytes <= bytes.size(); offset += frameBytes)
                frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + frameBytes));
            return frames;
        }

        std::vector<int> counters(const std::vector<std::vector<uint8_t>>& frames, int width)
        {
            std::vector<int> out;
            for (const auto& frame : frames)
                out.push_back(Testing::readCounter(frame.data(), width, 3));
            return out;
        }

        // An algorithm on a manual stream writing 640 x 480 H.264 at 30 fps into the directory.
        struct Recording
        {
            explicit Recording(const std::string& path) : algorithm(&input)
            {
                algorithm.p_width = 640;
                algorithm.p_height = 480;
                algorithm.p_encoder = std::string("libx264");
                algorithm.p_outputPath = path;
            }
            void send(int counter) { input.emitImage(*Testing::makeFrame(640, 480, 3, counter)); }

            ManualImageStream input;
            StreamToVideoAlgorithm algorithm;
        };
    } // namespace

    TEST(StreamToVideoAlgorithm, EncoderParametersParse)
    {
        struct Case
        {
            const char* text;
            Pairs pairs;
            bool warned;
        };
        const Case cases[] = {
            {"crf=18", {{"crf", "18"}}, false},
            {"  crf = 18 ;\tpreset =  fast  ", {{"crf", "18"}, {"preset", "fast"}}, false},
            {"crf=18;", {{"crf", "18"}}, true},
            {"crf=18 ; preset ; tune=zerolatency", {{"crf", "18"}}, true},
            {"a=b=c ; crf=18", {}, true},
            {"", {}, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            LogCapture log(1);
            EXPECT_EQ(StreamToVideoAlgorithm::parseEncoderParameters(c.text), c.pairs);
            EXPECT_EQ(log.count(3, algorithmCategory, malformed), c.warned ? 1 : 0);
        }
    }

    TEST(StreamToVideoAlgorithm, CompatibleWithOneTwoDimensionalImageStream)
    {
        ManualImageStream flat;
        ManualImageStream volume;
        volume.setKind(Data::KIND_VOLUME);
        EXPECT_TRUE(StreamToVideoAlgorithm::createCompatible(DataList{&flat}));
        EXPECT_FALSE(StreamToVideoAlgorithm::createCompatible(DataList{&volume}));
        EXPECT_FALSE(StreamToVideoAlgorithm::createCompatible(DataList{&flat, &flat}));
        EXPECT_FALSE(StreamToVideoAlgorithm::createCompatible(DataList{}));
    }

    TEST(StreamToVideoAlgorithm, SizeComesFromTheCachedImage)
    {
        ManualImageStream input;
        {
            // Never shown: the cache's placeholder.
            StreamToVideoAlgorithm algorithm(&input);
            EXPECT_EQ(algorithm.p_width.value(), 16);
            EXPECT_EQ(algorithm.p_height.value(), 16);
            EXPECT_EQ(algorithm.p_fps.value(), 30);
        }
        // Shown (a view holds the cached set): once the cache copied a frame, its size.
        const StreamSharedImageSet shown = ImageStreamCache::ref().image(&input);
        input.emitImage(*Testing::makeFrame(640, 480, 3, 0));
        for (int i = 0; i < 10 && shown->get(-1)->descriptor().width != 640; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        StreamToVideoAlgorithm algorithm(&input);
        EXPECT_EQ(algorithm.p_width.value(), 640);
        EXPECT_EQ(algorithm.p_height.value(), 480);
    }

    TEST(StreamToVideoAlgorithm, ACameraGivesTheRateItsMeterMeasured)
    {
        Testing::Device device;
        device.name = "Recorded camera";
        device.uniqueId = "recorded-0";
        device.formats = {Testing::makeFormat(0, 320, 240, 30)};
        Testing::TestCameraStream camera(device);
        ASSERT_TRUE(camera.setFormat(0));
        // Frames come fast; their arrival times say 15 frames per second.
        ASSERT_TRUE(camera.settings<VideoStreamSettings::Framerate>()->set(120));
        camera.setArrivalInterval(std::chrono::microseconds(66667));
        {
            Testing::FrameCollector collector(camera, false);
            ASSERT_TRUE(camera.startAsync().get());
            ASSERT_TRUE(collector.waitFor(101));
        }
        StreamToVideoAlgorithm algorithm(&camera);
        EXPECT_EQ(algorithm.p_fps.value(), 15);
        EXPECT_TRUE(camera.closeAsync().get());
    }

    TEST(StreamToVideoAlgorithm, RecordsTheFramesBetweenTwoComputes)
    {
        Testing::TempDir dir;
        Recording r(dir.path("first.mkv"));
        r.send(1000);  // before the recording: not in the file
        r.algorithm.compute();
        EXPECT_EQ(r.algorithm.status(), 0);
        ASSERT_TRUE(r.algorithm.isRecording());
        for (int i = 0; i < 90; ++i)
            r.send(i);
        r.algorithm.compute();
        EXPECT_EQ(r.algorithm.status(), 0);
        EXPECT_FALSE(r.algorithm.isRecording());
        r.send(2000);  // after: not in the file either

        auto fields = probe(dir.path("first.mkv"));
        EXPECT_NE(fields["format_name"].find("matroska"), std::string::npos);
        EXPECT_EQ(fields["codec_name"], "h264");
        EXPECT_EQ(fields["width"], "640");
        EXPECT_EQ(fields["height"], "480");
        EXPECT_EQ(fields["r_frame_rate"], "30/1");
        EXPECT_EQ(fields["nb_read_frames"], "90");

        const auto frames = decodeExactly(dir.path("first.mkv"), 640, 480);
        ASSERT_EQ(frames.size(), 90u);
        for (int i = 0; i < 90; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(Testing::readCounter(frames[static_cast<size_t>(i)].data(), 640, 3), i);
            const auto reference = Testing::rgbOf(*Testing::makeFrame(640, 480, 3, i));
            // The file is YUV 4:2:0: the hard-edged blocks and gradients of these frames lose about 34 dB in the
            // chroma subsampling alone (a lossless FFV1 file of them measures 33.6 to 34.3 dB), so the encoder's
            // own loss at crf 18 is held to within 4 dB of that.
            EXPECT_GE(Testing::psnr(frames[static_cast<size_t>(i)].data(), reference.data(), reference.size()), 30.0);
        }

        // A third compute starts a new file with the parameters as they are then.
        r.algorithm.p_outputPath = dir.path("second.mkv");
        r.algorithm.p_width = 320;
        r.algorithm.p_height = 240;
        r.algorithm.compute();
        ASSERT_TRUE(r.algorithm.isRecording());
        for (int i = 0; i < 5; ++i)
            r.send(i);
        r.algorithm.compute();
        fields = probe(dir.path("second.mkv"));
        EXPECT_EQ(fields["width"], "320");
        EXPECT_EQ(fields["nb_read_frames"], "5");
        EXPECT_EQ(probe(dir.path("first.mkv"))["nb_read_frames"], "90");
    }

    TEST(StreamToVideoAlgorithm, AnUnknownEncoderRecordsNothing)
    {
        Testing::TempDir dir;
        Recording r(dir.path("none.mkv"));
        r.algorithm.p_encoder = std::string("no_such_encoder");
        LogCapture log(1);
        r.algorithm.compute();
        EXPECT_EQ(r.algorithm.status(), 1);
        EXPECT_FALSE(r.algorithm.isRecording());
        EXPECT_EQ(log.count(4, algorithmCategory, "Failed to initialize recorder"), 1);
        r.send(1);
        EXPECT_FALSE(std::filesystem::exists(dir.path("none.mkv")));
    }

    // What the file report hears of each recording: the finished file, or the file that could not be written with
    // the reason (and no file is left). The folders fail for root too: a path under a regular file.
    TEST(StreamToVideoAlgorithm, TellsTheFileReportOfEachFile)
    {
        struct Case
        {
            const char* name;
            std::function<void(StreamToVideoAlgorithm&, const Testing::TempDir&)> set;
            const char* file;
            const char* reason; // empty: the file is complete
            int status;
        };
        const std::vector<Case> cases = {
            {"a folder that takes it", [](StreamToVideoAlgorithm&, const Testing::TempDir&) {}, "video.mkv", "", 0},
            {"a folder that cannot be made",
             [](StreamToVideoAlgorithm& a, const Testing::TempDir& dir) {
                 Testing::writeFile(dir.path("plain"), std::vector<uint8_t>{1});
                 a.p_outputPath = dir.path("plain/video.mkv");
             },
             "plain/video.mkv", "Cannot write", 1},
            // The rate's declared range keeps it: no recording can start at 0 fps.
            {"no frame rate, set back to the lowest",
             [](StreamToVideoAlgorithm& a, const Testing::TempDir&) { a.p_fps = 0; }, "video.mkv", "", 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            Testing::TempDir dir;
            Recording r(dir.path("video.mkv"));
            std::vector<std::pair<std::string, std::string>> told;
            r.algorithm.setFileReport([&told](const std::string& path, const std::string& failure, long long) {
                told.emplace_back(path, failure);
            });
            c.set(r.algorithm, dir);
            r.algorithm.compute();
            for (int i = 0; i < 5; ++i)
                r.send(i);
            // The job's end finishes a recording still running, as the next compute would.
            r.algorithm.finishWriting();
            EXPECT_EQ(r.algorithm.status(), c.status);
            EXPECT_FALSE(r.algorithm.isRecording());
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].first, dir.path(c.file));
            if (*c.reason)
            {
                EXPECT_NE(told[0].second.find(c.reason), std::string::npos) << told[0].second;
                EXPECT_FALSE(std::filesystem::exists(dir.path(c.file)));
            }
            else
            {
                EXPECT_EQ(told[0].second, "");
                EXPECT_EQ(probe(dir.path(c.file))["nb_read_frames"], "5");
            }
            // Nothing more to finish, nothing told twice.
            r.algorithm.finishWriting();
            EXPECT_EQ(told.size(), 1u);
        }
    }

    TEST(StreamToVideoAlgorithm, TheHardwareDefaultFallsBackToSoftwareHere)
    {
        Testing::TempDir dir;
        Recording r(dir.path("default.mkv"));
        r.algorithm.p_encoder = std::string("h264_nvenc");
        r.algorithm.compute();
        ASSERT_TRUE(r.algorithm.isRecording());
        for (int i = 0; i < 3; ++i)
            r.send(i);
        r.algorithm.compute();
        EXPECT_EQ(probe(dir.path("default.mkv"))["nb_read_frames"], "3");
    }

    // Every container the format setting names in this table with every encoder of it: a pair whose file holds
    // no video of the coding a decoder reads (a container that cannot describe the coding, MPEG-TS, which carries
    // FFV1 as a data stream, a checksum or timestamp output, a muxer that opens files of its own or none) is
    // refused when the recording starts, with one line naming both, and leaves nothing in the folder. Before,
    // the checksum outputs with rawvideo, null and hls were listed as written: text files, a path never created,
    // a playlist instead of its video; MPEG-TS with FFV1 failed only at the end. Every other pair writes a file
    // in which ffprobe finds a video stream of the coding with every frame sent.
    TEST(StreamToVideoAlgorithm, EveryContainerAndEncoderPairHoldsVideoOrIsRefused)
    {
        enum Outcome
        {
            Written,
            RefusedAtStart,
        };
        struct Row
        {
            const char* format;
            const char* encoder;
            const char* codecName;  // as ffprobe names the stream's coding
            Outcome outcome;
        };
        const Row rows[] = {
            {"matroska", "libx264", "h264", Written},      {"matroska", "mpeg4", "mpeg4", Written},
            {"matroska", "ffv1", "ffv1", Written},         {"matroska", "mpeg2video", "mpeg2video", Written},
            {"mp4", "libx264", "h264", Written},           {"mp4", "mpeg4", "mpeg4", Written},
            {"mp4", "ffv1", "ffv1", RefusedAtStart},       {"mp4", "mpeg2video", "mpeg2video", Written},
            {"mov", "libx264", "h264", Written},           {"mov", "mpeg4", "mpeg4", Written},
            {"mov", "ffv1", "ffv1", RefusedAtStart},       {"mov", "mpeg2video", "mpeg2video", Written},
            {"avi", "libx264", "h264", Written},           {"avi", "mpeg4", "mpeg4", Written},
            {"avi", "ffv1", "ffv1", Written},              {"avi", "mpeg2video", "mpeg2video", Written},
            {"nut", "libx264", "h264", Written},           {"nut", "mpeg4", "mpeg4", Written},
            {"nut", "ffv1", "ffv1", Written},              {"nut", "mpeg2video", "mpeg2video", Written},
            {"mpegts", "libx264", "h264", Written},        {"mpegts", "mpeg4", "mpeg4", Written},
            {"mpegts", "ffv1", "ffv1", RefusedAtStart},    {"mpegts", "mpeg2video", "mpeg2video", Written},
            // Outputs that take any coding and write no video: checksums and timestamps as text, nothing at all,
            // files of their own beside the one named, or a pixel format no player reads.
            {"md5", "rawvideo", "rawvideo", RefusedAtStart},       {"crc", "rawvideo", "rawvideo", RefusedAtStart},
            {"framecrc", "rawvideo", "rawvideo", RefusedAtStart},  {"framemd5", "rawvideo", "rawvideo", RefusedAtStart},
            {"framehash", "rawvideo", "rawvideo", RefusedAtStart}, {"hash", "rawvideo", "rawvideo", RefusedAtStart},
            {"streamhash", "rawvideo", "rawvideo", RefusedAtStart},
            {"mkvtimestamp_v2", "rawvideo", "rawvideo", RefusedAtStart},
            {"md5", "mpeg4", "mpeg4", RefusedAtStart},             {"null", "mpeg4", "mpeg4", RefusedAtStart},
            {"null", "rawvideo", "rawvideo", RefusedAtStart},      {"hls", "mpeg4", "mpeg4", RefusedAtStart},
            {"segment", "libx264", "h264", RefusedAtStart},        {"image2", "mjpeg", "mjpeg", RefusedAtStart},
            {"mov", "rawvideo", "rawvideo", RefusedAtStart},
        };
        constexpr int kFrames = 5;
        for (const Row& row : rows)
        {
            const std::string pair = std::string(row.format) + "/" + row.encoder;
            SCOPED_TRACE(pair);
            Testing::PairRecording r(row.format, row.encoder, 320, 240);
            LogCapture log(2);
            r.algorithm.compute();
            EXPECT_EQ(r.algorithm.status(), row.outcome == RefusedAtStart ? 1 : 0);
            EXPECT_EQ(r.algorithm.isRecording(), row.outcome != RefusedAtStart);
            for (int i = 0; i < kFrames; ++i)
                r.input.emitImage(*Testing::makeFrame(320, 240, 3, i));
            r.algorithm.finishWriting();
            if (row.outcome != RefusedAtStart)
            {
                EXPECT_EQ(r.algorithm.status(), row.outcome == Written ? 0 : 1);
            }
            ASSERT_EQ(r.told.size(), 1u);
            EXPECT_EQ(r.told[0].first, r.path);

            const std::string named =
                std::string("container '") + row.format + "' and encoder '" + row.encoder + "'";
            if (row.outcome == Written)
            {
                EXPECT_EQ(r.told[0].second, "");
                std::map<std::string, std::string> fields =
                    Testing::probeFields(r.path, "stream=codec_type,codec_name,nb_read_frames", "v");
                ASSERT_FALSE(fields.empty()) << "ffprobe did not read " << r.path;
                EXPECT_EQ(fields["codec_type"], "video");
                EXPECT_EQ(fields["codec_name"], row.codecName);
                EXPECT_EQ(fields["nb_read_frames"], std::to_string(kFrames));
                EXPECT_EQ(log.countContaining(named), 0);
            }
            else
            {
                EXPECT_NE(r.told[0].second.find(named), std::string::npos) << r.told[0].second;
                EXPECT_EQ(log.countContaining(named), 1);
                // Nothing under the name nor beside it (a playlist's segments, numbered images).
                EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(r.path).parent_path()));
            }
        }
    }

    TEST(StreamToVideoRecorder, WhatAFrameHolds)
    {
        Testing::TempDir dir;
        ManualImageStream input;

        struct Case
        {
            const char* name;
            int skip;
            std::function<void()> feed;
            std::vector<int> counters;
            int warnings;
        };
        auto twoImages = [&](int a, int b) {
            SharedImageSet set;
            set.add(std::make_unique<SharedImage>(Testing::makeFrame(320, 240, 3, a)));
            set.add(std::make_unique<SharedImage>(Testing::makeFrame(320, 240, 3, b)));
            input.emitFrame(std::make_shared<ImageStreamData>(&input, std::move(set)));
        };
        auto wide = [&] {
            const auto image = MemImage::create(ImageDescriptor(PixelType::UShort, 320, 240, 1, 1));
            input.emitImage(*image);
        };
        const std::vector<Case> cases = {
            {"two images per frame", 1, [&] { twoImages(1, 2); twoImages(3, 4); }, {1, 2, 3, 4}, 0},
            {"skip 3", 3, [&] { for (int i = 1; i <= 7; ++i) input.emitImage(*Testing::makeFrame(320, 240, 3, i)); },
             {1, 4, 7}, 0},
            {"16 bit", 1, [&] { for (int i = 0; i < 4; ++i) wide(); }, {}, 4},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::string path = dir.path(std::string(c.name) + ".mkv");
            LogCapture log(1);
            {
                StreamToVideoRecorder recorder(&input);
                ASSERT_TRUE(recorder.initialize(320, 240, 30, "matroska", "libx264", {{"crf", "18"}}, path));
                recorder.setSkip(c.skip);
                c.feed();
                recorder.finalize();
                EXPECT_FALSE(recorder.ok());
            }
            EXPECT_EQ(log.count(3, recorderCategory, "Ignoring non-8bit image"), c.warnings);
            EXPECT_EQ(counters(Testing::decodeWithCli(path, 320, 240), 320), c.counters);
        }
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
