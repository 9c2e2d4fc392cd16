// The host's video file recorder when the disk refuses a write: a file-size limit of the process (RLIMIT_FSIZE,
// its signal ignored) stands in for a full disk that stays full, or that takes bytes again once the limit is lifted
// before the file is finished. What is kept is checked with ffprobe's frame count.
#include "Host/core/LogCapture.h"
#include "Host/video/VideoFileRecorder.h"
#include "VideoTestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using FFmpegHelper::VideoFileRecorder;

        // ffprobe's count of the frames it decodes from the file's video stream; -1 when it cannot read the file.
        long long probeFrames(const std::string& path)
        {
            const Testing::ToolResult result =
                Testing::runTool({VELTRANO_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
            if (result.status != 0 || result.lines.empty())
                return -1;
            return std::stoll(result.lines.front());
        }

        // While alive, no file of the process grows beyond `bytes`; lift() ends that early.
        class FileSizeLimit
        {
        public:
            explicit FileSizeLimit(rlim_t bytes)
            {
                std::signal(SIGXFSZ, SIG_IGN);
                getrlimit(RLIMIT_FSIZE, &m_saved);
                rlimit limit = m_saved;
                limit.rlim_cur = bytes;
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            ~FileSizeLimit() { lift(); }
            void lift() { setrlimit(RLIMIT_FSIZE, &m_saved); }

        private:
            rlimit m_saved{};
        };

        struct Container
        {
            const char* format;
            const char* extension;
        };
        const Container containers[] = {{"matroska", "mkv"}, {"avi", "avi"}, {"mp4", "mp4"}, {"nut", "nut"}};
        constexpr int kFrames = 120;

        // Gives frames until one is refused; how many went in.
        int recordUntilRefused(VideoFileRecorder& recorder)
        {
            for (int i = 0; i < kFrames; ++i)
                if (!recorder.encodeFrame(*Testing::makeFrame(320, 240, 3, i)))
                    return i;
            return kFrames;
        }
    } // namespace

    // The disk stays full: the file is what reached it, kept when a decoder reads frames from it (the count told is
    // ffprobe's), removed otherwise (an mp4 without its index).
    TEST(VideoFileRecorder, AFileCutByAFullDiskIsKeptWhenItPlays)
    {
        for (const Container& c : containers)
        {
            SCOPED_TRACE(c.format);
            Testing::TempDir dir;
            const std::string path = dir.path(std::string("cut.") + c.extension);
            VideoFileRecorder recorder;
            LogCapture log(1);
            long long kept = 0;
            {
                FileSizeLimit limit(96 * 1024);
                ASSERT_EQ(recorder.initialize(320, 240, 30, 1, c.format, "mpeg4", {}, path),
                          VideoFileRecorder::Success);
                const int given = recordUntilRefused(recorder);
                ASSERT_LT(given, kFrames);
                EXPECT_FALSE(recorder.ok());
                EXPECT_FALSE(recorder.finalize());
                kept = recorder.framesKept();
            }
            EXPECT_NE(recorder.failure().find("Cannot write frame"), std::string::npos) << recorder.failure();
            EXPECT_NE(recorder.failure().find("File too large"), std::string::npos) << recorder.failure();
            EXPECT_EQ(log.count(4, "VideoFileRecorder", recorder.failure()), 1);
            // An mp4's index comes at its end, which the full disk never took.
            EXPECT_EQ(kept > 0, std::string(c.format) != "mp4") << kept;
            EXPECT_EQ(std::filesystem::exists(path), kept > 0);
            EXPECT_EQ(probeFrames(path), kept > 0 ? kept : -1);
        }
    }

    // The disk takes bytes again before the file is finished: what was held back and the container's end reach
    // it, and the file plays to the last frame that went in (an mp4 included). It is still a failure: the frames
    // after the refusal were not recorded.
    TEST(VideoFileRecorder, ADiskThatFreesAgainGetsTheFilesEnd)
    {
        for (const Container& c : containers)
        {
            SCOPED_TRACE(c.format);
            Testing::TempDir dir;
            const std::string path = dir.path(std::string("freed.") + c.extension);
            VideoFileRecorder recorder;
            LogCapture log(1);
            FileSizeLimit limit(96 * 1024);
            ASSERT_EQ(recorder.initialize(320, 240, 30, 1, c.format, "mpeg4", {}, path), VideoFileRecorder::Success);
            const int given = recordUntilRefused(recorder);
            ASSERT_LT(given, kFrames);
            limit.lift();
            EXPECT_FALSE(recorder.finalize());
            // Every frame given before the refusal, and the refused one, which the muxer had taken.
            EXPECT_GE(recorder.framesKept(), given);
            EXPECT_LE(recorder.framesKept(), given + 1);
            EXPECT_EQ(probeFrames(path), recorder.framesKept());
            const Testing::ToolResult check = Testing::runTool({VELTRANO_FFMPEG, "-v", "error", "-nostdin", "-i",
                                                                path, "-f", "null", "-"});
            EXPECT_EQ(check.status, 0);
        }
    }

    // A file that never got a frame is no recording: removed, and the failure says so.
    TEST(VideoFileRecorder, AVideoWithoutFramesIsRemoved)
    {
        for (const Container& c : containers)
        {
            SCOPED_TRACE(c.format);
            Testing::TempDir dir;
            const std::string path = dir.path(std::string("empty.") + c.extension);
            VideoFileRecorder recorder;
            LogCapture log(1);
            ASSERT_EQ(recorder.initialize(320, 240, 30, 1, c.format, "mpeg4", {}, path), VideoFileRecorder::Success);
            EXPECT_FALSE(recorder.finalize());
            EXPECT_EQ(recorder.failure(), "No frame was recorded into '" + path + "'");
            EXPECT_EQ(recorder.framesKept(), 0);
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }

    // Whole files are unchanged: every frame, and nothing told as a failure.
    TEST(VideoFileRecorder, AWholeFileHoldsEveryFrame)
    {
        for (const Container& c : containers)
        {
            SCOPED_TRACE(c.format);
            Testing::TempDir dir;
            const std::string path = dir.path(std::string("whole.") + c.extension);
            VideoFileRecorder recorder;
            ASSERT_EQ(recorder.initialize(320, 240, 30, 1, c.format, "mpeg4", {}, path), VideoFileRecorder::Success);
            EXPECT_EQ(recordUntilRefused(recorder), kFrames);
            EXPECT_TRUE(recorder.finalize());
            EXPECT_EQ(recorder.failure(), "");
            EXPECT_EQ(probeFrames(path), kFrames);
        }
    }
} // namespace Veltrano
