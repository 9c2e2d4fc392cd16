// The host's video file reader against files the ffmpeg CLI writes from its testsrc pattern, and against the
// CLI's own decode of the same files.
#include "Host/image/MemImage.h"
#include "Host/video/VideoCapture.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using FFmpegHelper::VideoCapture;

        struct FileCase
        {
            const char* name;
            const char* encoder;
            double fps;
            double tolerance;  // mean absolute difference to the CLI's decode of the same frame
        };

        // A 320 x 240, 25 fps, 50-frame testsrc file written by the CLI with the encoder.
        bool makeFile(const std::string& path, const std::string& encoder)
        {
            std::vector<std::string> argv = {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                             "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "50",
                                             "-c:v", encoder};
            if (encoder == "libx264")
                argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
            argv.push_back(path);
            const Testing::ToolResult result = Testing::runTool(argv);
            return result.status == 0;
        }

        std::vector<uint8_t> read(VideoCapture& capture)
        {
            auto image = MemImage::create(ImageDescriptor(PixelType::UByte, 320, 240, 1, 3));
            if (!capture.readNextFrameResized(*image))
                return {};
            const auto* p = static_cast<const uint8_t*>(image->rawPointer());
            return std::vector<uint8_t>(p, p + 320 * 240 * 3);
        }

        double mad(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
        {
            return Testing::meanAbsoluteDifference(a.data(), b.data(), a.size());
        }
    } // namespace

    TEST(VideoCapture, ReadsEveryFrameOfEachContainerAsTheCliDecodesIt)
    {
        const FileCase cases[] = {
            {"mkv", "libx264", 25, 3.0}, {"mp4", "libx264", 25, 3.0}, {"mov", "libx264", 25, 3.0},
            {"avi", "mpeg4", 25, 3.0},   {"wmv", "wmv2", 25, 3.0},    {"gif", "gif", 25, 3.0},
            // The CLI converts Theora's pictures to RGB a little differently: a constant difference of 3.9 on
            // every frame. The neighbouring frames still differ by far more, which the order check uses.
            {"ogv", "libtheora", 0, 4.5},
        };
        Testing::TempDir dir;
        for (const FileCase& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::string path = dir.path(std::string("clip.") + c.name);
            ASSERT_TRUE(makeFile(path, c.encoder));
            const auto reference = Testing::decodeWithCli(path, 320, 240);
            ASSERT_EQ(reference.size(), 50u);

            VideoCapture capture(path, true, 100);
            EXPECT_EQ(capture.numFrames(), 50);
            EXPECT_EQ(capture.width(), 320);
            EXPECT_EQ(capture.height(), 240);
            EXPECT_NEAR(capture.fps(), c.fps, 0.01);
            for (size_t i = 0; i < 50; ++i)
            {
                SCOPED_TRACE(i);
                const auto frame = read(capture);
                ASSERT_FALSE(frame.empty());
                const double own = mad(frame, reference[i]);
                EXPECT_LT(own, c.tolerance);
                if (i > 0)
                {
                    EXPECT_LT(own, mad(frame, reference[i - 1]));
                }
                if (i + 1 < 50)
                {
                    EXPECT_LT(own, mad(frame, reference[i + 1]));
                }
                if (c.fps > 0)
                {
                    EXPECT_NEAR(capture.lastTimestamp(), i / 25.0, 0.002);
                }
            }
            EXPECT_TRUE(read(capture).empty()) << "the end of the file";

            // Seeking is frame-accurate, backwards and forwards, and reading goes on from there.
            for (int target : {30, 7, 0, 49})
            {
                SCOPED_TRACE(target);
                ASSERT_TRUE(capture.setPosition(target));
                const auto frame = read(capture);
                ASSERT_FALSE(frame.empty());
                EXPECT_LT(mad(frame, reference[static_cast<size_t>(target)]), c.tolerance);
                if (target + 1 < 50)
                {
                    const auto next = read(capture);
                    ASSERT_FALSE(next.empty());
                    EXPECT_LT(mad(next, reference[static_cast<size_t>(target + 1)]), c.tolerance);
                }
            }
            EXPECT_EQ(capture.setPositionCalls(), 4);
        }
    }

    TEST(VideoCapture, AFileThatCannotBeReadThrows)
    {
        Testing::TempDir dir;
        EXPECT_THROW(VideoCapture(dir.path("missing.mkv")), std::runtime_error);
        Testing::writeFile(dir.path("text.mkv"), {'n', 'o', 't', ' ', 'a', ' ', 'v', 'i', 'd', 'e', 'o'});
        EXPECT_THROW(VideoCapture(dir.path("text.mkv")), std::runtime_error);
    }

    namespace
    {
        // Counts the scaler's complaint about full-range aliases while it lives; FFmpeg's callback is restored after.
        class DeprecatedFormatCount
        {
        public:
            DeprecatedFormatCount()
            {
                s_lines = 0;
                av_log_set_callback(&DeprecatedFormatCount::callback);
            }
            ~DeprecatedFormatCount() { av_log_set_callback(av_log_default_callback); }
            int lines() const { return s_lines.load(); }

        private:
            static void callback(void*, int, const char* format, va_list)
            {
                if (format && std::strstr(format, "deprecated pixel format used"))
                    ++s_lines;
            }
            static inline std::atomic<int> s_lines{0};
        };
    } // namespace

    // Full-range pictures, which decoders hand out in the yuvj* formats: read at their range, as the CLI decodes
    // them, without a warning per frame.
    TEST(VideoCapture, FullRangeClipsConvertQuietlyAsTheCliDecodesThem)
    {
        struct Case
        {
            const char* name;
            std::vector<std::string> encoding;
            const char* pixelFormat;  // what the decoder hands out
        };
        const Case cases[] = {
            {"clip.avi", {"-c:v", "mjpeg"}, "yuvj444p"},
            {"grey.mkv", {"-vf", "format=gray", "-c:v", "libx264"}, "yuvj420p"},
        };
        Testing::TempDir dir;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::string path = dir.path(c.name);
            std::vector<std::string> argv = {VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                             "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "50"};
            argv.insert(argv.end(), c.encoding.begin(), c.encoding.end());
            argv.push_back(path);
            ASSERT_EQ(Testing::runTool(argv).status, 0);
            const Testing::ToolResult probe =
                Testing::runTool({VELTRANO_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=pix_fmt", "-of", "default=noprint_wrappers=1:nokey=1", path});
            ASSERT_EQ(probe.lines, std::vector<std::string>{c.pixelFormat});
            // The CLI's decode with the reader's scaler flags: the range is all that may differ.
            const std::string raw = path + ".rgb";
            ASSERT_EQ(Testing::runTool({VELTRANO_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                        path, "-sws_flags", "bilinear", "-pix_fmt", "rgb24", "-f", "rawvideo", raw})
                          .status,
                      0);
            const std::vector<uint8_t> reference = Testing::readFile(raw);
            const size_t frameBytes = 320 * 240 * 3;
            ASSERT_EQ(reference.size(), 50 * frameBytes);

            DeprecatedFormatCount warnings;
            VideoCapture capture(path, true, 100);
            double worst = 0.0;
            for (size_t i = 0; i < 50; ++i)
            {
                const auto frame = read(capture);
                ASSERT_FALSE(frame.empty()) << i;
                worst = std::max(worst, Testing::meanAbsoluteDifference(frame.data(), reference.data() + i * frameBytes,
                                                                        frameBytes));
            }
            // Read at the limited range instead, the frames would be off by 0.7 (MJPEG) and 7 (grey) on average.
            EXPECT_LT(worst, 0.1);
            EXPECT_LE(warnings.lines(), 1);
        }
    }
} // namespace Veltrano
