// The video file stream against files the ffmpeg CLI writes from its testsrc pattern: what it reads from each
// container (compared with the CLI's own rgb24 decode of the same file), how it plays (timing, looping, playing
// the selection, seeking, a file shorter than it claims), how it describes itself and how it extracts frames.
#include "Stream/video/VideoFileStream.h"

#include "Host/core/ByteSize.h"
#include "Host/core/LogCapture.h"
#include "Host/core/Progress.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/video/VideoCapture.h"
#include "VideoFileStreamTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using namespace std::chrono_literals;
        using Testing::answered;
        using Testing::StreamRecorder;

        // The files every test shares, written once by the CLI, with their references.
        class Files
        {
        public:
            struct File
            {
                std::string path;
                std::vector<std::vector<uint8_t>> reference;
            };

            static Files& get()
            {
                static Files files;
                return files;
            }

            // A 320 x 240, 25 fps testsrc file of `frames` frames through the encoder, in a container of the
            // extension.
            const File& testsrc(const std::string& extension, const std::string& encoder, int frames)
            {
                const std::string name = "clip" + std::to_string(frames) + "." + extension;
                auto it = m_files.find(name);
                if (it != m_files.end())
                    return it->second;
                File file;
                file.path = m_dir.path(name);
                EXPECT_TRUE(Testing::makeTestsrcFile(file.path, encoder, frames)) << name;
                file.reference = Testing::decodeWithCli(file.path, 320, 240);
                EXPECT_EQ(file.reference.size(), size_t(frames)) << name;
                return m_files.emplace(name, std::move(file)).first->second;
            }

            // 102 frames of libx264 without B-frames, the index in front, whose last two packets are cut off: the
            // container still announces 102 frames, the data holds 100. Python cuts the file by the sizes that
            // ffprobe lists for those packets.
            const File& cutMp4()
            {
                const std::string name = "cut.mp4";
                auto it = m_files.find(name);
                if (it != m_files.end())
                    return it->second;
                File file;
                file.path = m_dir.path(name);
                EXPECT_TRUE(Testing::makeTestsrcFile(file.path, "libx264", 102, 320, 240, 25,
                                                     {"-bf", "0", "-movflags", "+faststart"}));
                const std::string script =
                    "import subprocess, sys, os\n"
                    "path = sys.argv[2]\n"
                    "out = subprocess.run([sys.argv[1], '-v', 'error', '-select_streams', 'v', '-show_entries',\n"
                    "    'packet=pos,size', '-of', 'compact=p=0', path], capture_output=True, text=True, check=True)\n"
                    "packets = []\n"
                    "for line in out.stdout.split():\n"
                    "    fields = dict(item.split('=') for item in line.split('|'))\n"
                    "    packets.append((int(fields['pos']), int(fields['size'])))\n"
                    "packets.sort()\n"
                    "last = packets[-2:]\n"
                    "size = os.path.getsize(path)\n"
                    "assert last[1][0] + last[1][1] == size, 'the last packet ends the file'\n"
                    "assert last[0][0] + last[0][1] == last[1][0], 'the last two packets are adjacent'\n"
                    "os.truncate(path, size - last[0][1] - last[1][1])\n"
                    "print('CUT', len(packets))\n";
                const Testing::ToolResult result =
                    Testing::runTool({VELTRANO_PYTHON, "-c", script, VELTRANO_FFPROBE, file.path});
                EXPECT_EQ(result.status, 0);
                EXPECT_EQ(result.lines, std::vector<std::string>{"CUT 102"});
                file.reference = Testing::decodeWithCli(file.path, 320, 240);
                EXPECT_EQ(file.reference.size(), 100u);
                return m_files.emplace(name, std::move(file)).first->second;
            }

            std::string path(const std::string& name) const { return m_dir.path(name); }

        private:
            Testing::TempDir m_dir;
            std::map<std::string, File> m_files;
        };

        const Files::File& mkv100()
        {
            return Files::get().testsrc("mkv", "libx264", 100);
        }

        // The reference frame index of each recorded frame, checked to be a whole, close copy of it.
        std::vector<int> framesOf(const std::vector<StreamRecorder::Frame>& frames, const Files::File& file,
                                  double tolerance = 3.0)
        {
            std::vector<int> indices;
            for (const StreamRecorder::Frame& frame : frames)
            {
                const auto [index, mad] = Testing::closestReference(frame.pixels, file.reference);
                EXPECT_LT(mad, tolerance);
                indices.push_back(index);
            }
            return indices;
        }

        // A stream that lets the test count the reader's seeks (while it is not playing).
        class WatchedStream : public VideoFileStream
        {
        public:
            int seeks() const { return capture() ? capture()->setPositionCalls() : -1; }
        };

        std::shared_ptr<VideoFileStream> openStream(const std::string& path)
        {
            auto stream = std::make_shared<WatchedStream>();
            stream->setFilename(path);
            EXPECT_TRUE(answered(stream->openAsync()));
            return stream;
        }

        bool contains(const std::string& text, const std::string& part)
        {
            return text.find(part) != std::string::npos;
        }
    } // namespace

    // Every container the IO algorithm offers, each played to its end. Theora gives no frame rate, so its frames
    // come without pacing and with device time 0; the CLI converts Theora's pictures to RGB slightly
    // differently (a constant 3.9), so that row allows 4.5 and relies on the order check.
    TEST(VideoFileStream, ReadsEveryContainerFrameByFrameAsTheCliDecodesIt)
    {
        struct Row
        {
            const char* extension;
            const char* encoder;
            double fps;
            double tolerance;
        };
        const Row rows[] = {
            {"mkv", "libx264", 25, 3.0}, {"mp4", "libx264", 25, 3.0}, {"mov", "libx264", 25, 3.0},
            {"avi", "mpeg4", 25, 3.0},   {"wmv", "wmv2", 25, 3.0},    {"ogv", "libtheora", 0, 4.5},
            {"gif", "gif", 25, 3.0},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.extension);
            const Files::File& file = Files::get().testsrc(row.extension, row.encoder, 50);
            ASSERT_EQ(file.reference.size(), 50u);
            VideoFileStream stream;
            stream.setFilename(file.path);
            EXPECT_EQ(stream.filename(), file.path);
            StreamRecorder recorder(stream);
            ASSERT_TRUE(answered(stream.openAsync()));
            EXPECT_EQ(stream.numFrames(), 50);
            EXPECT_EQ(stream.size(), 50);
            const std::string opened = stream.describe();
            EXPECT_TRUE(contains(opened, "resolution 320x240, " + std::to_string(int(row.fps)) + " nominal FPS"))
                << opened;

            ASSERT_TRUE(answered(stream.startAsync()));
            ASSERT_TRUE(recorder.waitForStateAfterRunning(Stream::Open));
            EXPECT_EQ(stream.currentState(), Stream::Open);

            const std::vector<StreamRecorder::Frame> frames = recorder.frames();
            ASSERT_EQ(frames.size(), 50u);
            for (size_t i = 0; i < frames.size(); ++i)
            {
                SCOPED_TRACE(i);
                const StreamRecorder::Frame& frame = frames[i];
                EXPECT_EQ(frame.width, 320);
                EXPECT_EQ(frame.height, 240);
                EXPECT_EQ(frame.channels, 3);
                const double own = Testing::meanAbsoluteDifference(frame.pixels.data(), file.reference[i].data(),
                                                                   frame.pixels.size());
                EXPECT_LT(own, row.tolerance);
                for (size_t j : {i - 1, i + 1})
                {
                    if (j < 50)
                    {
                        EXPECT_LT(own, Testing::meanAbsoluteDifference(frame.pixels.data(), file.reference[j].data(),
                                                                       frame.pixels.size()));
                    }
                }
                EXPECT_EQ(frame.device, row.fps > 0 ? uint64_t(i) * 40u : 0u);
            }
            EXPECT_EQ(stream.lastFrame(), 49);
            EXPECT_EQ(stream.focus(), 49);
            EXPECT_TRUE(contains(stream.describe(), "frame 50/50")) << stream.describe();
            EXPECT_TRUE(answered(stream.closeAsync()));
        }
    }

    TEST(VideoFileStream, AMissingFileFailsToOpenAndStaysClosed)
    {
        LogCapture log;
        bool ended = false;
        VideoFileStream stream;
        stream.setFilename(Files::get().path("missing.mkv"));
        stream.signalStreamEnded.connect([&] { ended = true; });
        EXPECT_FALSE(answered(stream.openAsync()));
        EXPECT_EQ(stream.currentState(), Stream::Closed);
        const std::vector<Log::Record> errors = log.recordsAtLeast(4);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].category, "");
        EXPECT_EQ(errors[0].message.rfind("Failed to create video capture: ", 0), 0u) << errors[0].message;
        EXPECT_GT(errors[0].message.size(), std::string("Failed to create video capture: ").size());
        EXPECT_FALSE(stream.reset());
        EXPECT_FALSE(ended);
    }

    TEST(VideoFileStream, ClosingAnnouncesTheEnd)
    {
        int ended = 0;
        auto stream = openStream(mkv100().path);
        stream->signalStreamEnded.connect([&] { ++ended; });
        EXPECT_TRUE(answered(stream->closeAsync()));
        EXPECT_EQ(ended, 1);
    }

    // A finished file, whose position is at its frame count, plays again from frame 0.
    TEST(VideoFileStream, StartingAtTheEndPlaysFromTheStart)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        StreamRecorder recorder(*stream);
        stream->setNextFrame(97);
        ASSERT_EQ(recorder.frameCount(), 1u);
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForStateAfterRunning(Stream::Open));
        EXPECT_EQ(framesOf(recorder.frames(), file), (std::vector<int>{97, 98, 99}));

        recorder.clear();
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(2));
        EXPECT_TRUE(answered(stream->stopAsync()));
        const std::vector<int> replayed = framesOf(recorder.frames(), file);
        ASSERT_GE(replayed.size(), 2u);
        EXPECT_EQ(replayed[0], 0);
        EXPECT_EQ(replayed[1], 1);
    }

    // The container promises 102 frames and holds 100: the failed read of frame 100 ends the data, and the frame
    // count follows what could be read.
    TEST(VideoFileStream, AFileShorterThanItsIndexEndsAtItsLastReadableFrame)
    {
        const Files::File& file = Files::get().cutMp4();
        ASSERT_EQ(FFmpegHelper::VideoCapture(file.path).numFrames(), 102);

        {
            SCOPED_TRACE("without looping");
            auto stream = openStream(file.path);
            EXPECT_EQ(stream->numFrames(), 102);
            StreamRecorder recorder(*stream);
            ASSERT_TRUE(answered(stream->startAsync()));
            ASSERT_TRUE(recorder.waitForStateAfterRunning(Stream::Open));
            std::vector<int> expected(100);
            for (int i = 0; i < 100; ++i)
                expected[size_t(i)] = i;
            EXPECT_EQ(framesOf(recorder.frames(), file), expected);
            EXPECT_EQ(stream->numFrames(), 100);
            EXPECT_TRUE(contains(stream->describe(), "frame 100/100")) << stream->describe();
        }
        {
            SCOPED_TRACE("with looping");
            auto stream = openStream(file.path);
            stream->setLooping(true);
            EXPECT_TRUE(stream->looping());
            StreamRecorder recorder(*stream);
            stream->setNextFrame(95);  // shows frame 95 and continues with 96
            ASSERT_TRUE(answered(stream->startAsync()));
            ASSERT_TRUE(recorder.waitForFrames(12));
            EXPECT_TRUE(answered(stream->stopAsync()));
            const std::vector<int> indices = framesOf(recorder.frames(), file);
            ASSERT_GE(indices.size(), 12u);
            EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 12),
                      (std::vector<int>{95, 96, 97, 98, 99, 0, 1, 2, 3, 4, 5, 6}));
            EXPECT_EQ(stream->numFrames(), 100);
        }
    }

    // Playing the selection with looping: a seek before each jump (to 10 at every restart, and from 11 to 20),
    // none from 10 to the next frame 11.
    TEST(VideoFileStream, LoopingOverTheSelectionSeeksOnlyAtJumps)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        auto* watched = static_cast<WatchedStream*>(stream.get());
        stream->setSelection(Selection({10, 11, 20}));
        stream->setLooping(true);
        stream->setPlaySelected(true);
        EXPECT_TRUE(stream->playSelected());
        StreamRecorder recorder(*stream);
        ASSERT_EQ(watched->seeks(), 0);
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(6));
        ASSERT_TRUE(answered(stream->stopAsync()));
        const std::vector<int> indices = framesOf(recorder.frames(), file);
        ASSERT_GE(indices.size(), 6u);
        for (size_t i = 0; i < indices.size(); ++i)
            EXPECT_EQ(indices[i], (std::vector<int>{10, 11, 20})[i % 3]) << i;
        const int jumps = int(std::count(indices.begin(), indices.end(), 10) + std::count(indices.begin(), indices.end(), 20));
        EXPECT_EQ(watched->seeks(), jumps);
    }

    // Seeking while paused shows the frame at once, on the seeking thread; resuming goes on after it.
    TEST(VideoFileStream, ASeekWhilePausedEmitsTheFrameAtOnce)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        StreamRecorder recorder(*stream);
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(2));
        ASSERT_TRUE(answered(stream->pauseAsync()));
        EXPECT_EQ(stream->currentState(), Stream::Paused);
        recorder.clear();

        stream->setNextFrame(50);
        const std::vector<StreamRecorder::Frame> shown = recorder.frames();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].thread, std::this_thread::get_id());
        EXPECT_EQ(framesOf(shown, file), std::vector<int>{50});
        EXPECT_EQ(shown[0].device, 2000u);
        EXPECT_EQ(stream->lastFrame(), 50);
        EXPECT_EQ(stream->focus(), 50);

        ASSERT_TRUE(answered(stream->resumeAsync()));
        ASSERT_TRUE(recorder.waitForFrames(2));
        EXPECT_TRUE(answered(stream->stopAsync()));
        const std::vector<int> indices = framesOf(recorder.frames(), file);
        EXPECT_EQ(indices[1], 51);
    }

    TEST(VideoFileStream, TheFocusSeeksOnlyWhenItMoves)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        auto* watched = static_cast<WatchedStream*>(stream.get());
        StreamRecorder recorder(*stream);
        ASSERT_EQ(stream->focus(), 0);

        stream->setFocus(0);
        EXPECT_EQ(recorder.frameCount(), 0u);
        EXPECT_EQ(watched->seeks(), 0);

        stream->setFocus(1000);
        EXPECT_EQ(framesOf(recorder.frames(), file), std::vector<int>{99});
        EXPECT_EQ(stream->focus(), 99);
        EXPECT_EQ(stream->lastFrame(), 99);

        stream->setFocus(99);
        EXPECT_EQ(recorder.frameCount(), 1u);

        EXPECT_TRUE(stream->reset());
        EXPECT_EQ(framesOf(recorder.frames(), file), (std::vector<int>{99, 0}));
    }

    // Before the fix, whether to seek was decided from the last frame read, which survives a close: after
    // reopening at frame 16, a seek to 17 read on without seeking and delivered the new reader's frame 0 as 17.
    TEST(VideoFileStream, AReopenedStreamSeeksFromWhereItsNewReaderStands)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        StreamRecorder recorder(*stream);
        stream->setNextFrame(16);
        ASSERT_TRUE(answered(stream->closeAsync()));
        ASSERT_TRUE(answered(stream->openAsync()));
        EXPECT_EQ(stream->lastFrame(), 16) << "the position survives the close";
        stream->setNextFrame(17);
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(4));
        EXPECT_TRUE(answered(stream->stopAsync()));
        const std::vector<int> indices = framesOf(recorder.frames(), file);
        EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 4), (std::vector<int>{16, 17, 18, 19}));
    }

    // While it waits for a deadline the stream already reads the next frame. Paused with that frame in hand, a
    // plain resume shows it, while a selection chosen meanwhile shows the selected frames instead.
    TEST(VideoFileStream, AFrameReadAheadGivesWayToASelectionChosenWhilePaused)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        StreamRecorder recorder(*stream);
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(3));
        ASSERT_TRUE(answered(stream->pauseAsync()));
        const int paused = stream->lastFrame();
        recorder.clear();
        ASSERT_TRUE(answered(stream->resumeAsync()));
        ASSERT_TRUE(recorder.waitForFrames(2));
        ASSERT_TRUE(answered(stream->pauseAsync()));
        std::vector<int> indices = framesOf(recorder.frames(), file);
        ASSERT_GE(indices.size(), 2u);
        EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 2), (std::vector<int>{paused + 1, paused + 2}));

        const int at = stream->lastFrame();
        stream->setSelection(Selection({at + 5, at + 6}));
        stream->setPlaySelected(true);
        stream->setLooping(true);
        recorder.clear();
        ASSERT_TRUE(answered(stream->resumeAsync()));
        ASSERT_TRUE(recorder.waitForFrames(4));
        EXPECT_TRUE(answered(stream->stopAsync()));
        indices = framesOf(recorder.frames(), file);
        ASSERT_GE(indices.size(), 4u);
        EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 4),
                  (std::vector<int>{at + 5, at + 6, at + 5, at + 6}));
    }

    // readImage reads the frame the reader holds next without moving the position: the playback that follows
    // still shows the frames of its position, whether the stream was moved there by a seek or paused with the
    // next frame read ahead. Before the fix the reader's advance went unnoticed and every frame after a
    // readImage was its successor.
    TEST(VideoFileStream, ReadingAnImageLeavesThePlaybackWhereItWas)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        StreamRecorder recorder(*stream);
        auto readOne = [&](int expected) {
            TypedImage<unsigned char> image(320, 240, 1, 3);
            double timestamp = -1.0;
            std::chrono::system_clock::time_point time;
            ASSERT_TRUE(stream->readImage(&image, timestamp, time));
            EXPECT_EQ(Testing::closestReference(Testing::rgbOf(image), file.reference).first, expected);
            EXPECT_NEAR(timestamp, expected / 25.0, 1e-6);
        };

        stream->setNextFrame(5);  // shows frame 5
        readOne(6);
        recorder.clear();
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(3));
        ASSERT_TRUE(answered(stream->pauseAsync()));
        std::vector<int> indices = framesOf(recorder.frames(), file);
        ASSERT_GE(indices.size(), 3u);
        EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 3), (std::vector<int>{6, 7, 8}));

        const int paused = stream->lastFrame();
        readOne(paused + 1);
        recorder.clear();
        ASSERT_TRUE(answered(stream->resumeAsync()));
        ASSERT_TRUE(recorder.waitForFrames(2));
        EXPECT_TRUE(answered(stream->stopAsync()));
        indices = framesOf(recorder.frames(), file);
        ASSERT_GE(indices.size(), 2u);
        EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 2), (std::vector<int>{paused + 1, paused + 2}));
    }

    // A consumer that holds frame 5 for 200 ms at 25 fps (five intervals): the frames that fell due meanwhile
    // follow back to back until the schedule is met again, none is dropped, and then the original deadlines hold.
    // The margins are wide (a frame interval and more), so that a loaded machine does not decide the outcome.
    TEST(VideoFileStream, ALateFrameIsFollowedByFramesOnTheOriginalSchedule)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        StreamRecorder recorder(*stream, false);
        recorder.setHook([](const StreamRecorder::Frame& frame) {
            if (frame.device == 200)
                std::this_thread::sleep_for(200ms);
        });
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(14));
        EXPECT_TRUE(answered(stream->stopAsync()));
        const std::vector<StreamRecorder::Frame> frames = recorder.frames();
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(frames[i].device, uint64_t(i) * 40u) << i;
        auto between = [&](size_t a, size_t b) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(frames[b].emitted - frames[a].emitted).count();
        };
        EXPECT_GE(between(5, 6), 200);
        // 6 to 9 were due while 5 was held: read at once, not 40 ms apart (120 ms) as after a restarted schedule.
        EXPECT_LT(between(6, 9), 60);
        // 11 to 13 are due 40 ms apart again: the catching up ends at the original deadlines.
        EXPECT_GE(between(10, 13), 80);
    }

    // A first read that takes dozens of intervals: a file at 1000 fps with one key frame, whose playback starts
    // with a seek to frame 251 (readImage moved the reader past it), which decodes 252 frames. The schedule counts
    // from the first frame's emission, so frame k goes out no earlier than k ms after it. When it counted from the
    // start request, the frames that fell due during that read went out back to back, a read's time apart.
    TEST(VideoFileStream, TheScheduleCountsFromTheFirstFrameNotFromTheStart)
    {
        const std::string path = Files::get().path("ms1000.mp4");
        ASSERT_TRUE(Testing::makeTestsrcFile(path, "libx264", 300, 640, 480, 1000,
                                             {"-g", "1000", "-sc_threshold", "0", "-bf", "0"}));
        auto stream = openStream(path);
        ASSERT_EQ(stream->fps(), 1000.0);
        StreamRecorder recorder(*stream, false);
        stream->setNextFrame(250);
        TypedImage<unsigned char> image(640, 480, 1, 3);
        double timestamp = 0.0;
        std::chrono::system_clock::time_point time;
        ASSERT_TRUE(stream->readImage(&image, timestamp, time));
        recorder.clear();

        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForStateAfterRunning(Stream::Open));
        const std::vector<StreamRecorder::Frame> frames = recorder.frames();
        ASSERT_EQ(frames.size(), 49u);
        for (size_t k = 0; k < frames.size(); ++k)
        {
            SCOPED_TRACE(k);
            EXPECT_EQ(frames[k].device, 251u + k);
            // A few milliseconds of slack for the first frame's slots, which run before the recorder's.
            const auto since = std::chrono::duration_cast<std::chrono::microseconds>(frames[k].emitted -
                                                                                     frames[0].emitted);
            EXPECT_GE(since.count() + 5000, int64_t(k) * 1000);
        }
    }

    // The frames' images are read into memory that earlier frames released. A consumer that keeps every frame
    // (a recorder's queue) must still find each one's own pixels after the stream has read on, in the first
    // frame as in those read ahead; one that lets go sees each frame whole while the next is read into the
    // memory it released.
    TEST(VideoFileStream, KeptFramesKeepTheirPixelsWhileReleasedImagesAreReadInto)
    {
        const Files::File& file = Files::get().testsrc("mkv", "libx264", 50);
        for (const bool keep : {true, false})
        {
            SCOPED_TRACE(keep ? "kept" : "released");
            auto stream = openStream(file.path);
            StreamRecorder recorder(*stream, !keep);
            std::vector<std::shared_ptr<const ImageStreamData>> kept;
            std::set<const void*> memory;
            auto connection = stream->signalStreamData.connect([&](std::shared_ptr<const StreamData> data) {
                auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
                ASSERT_TRUE(frame && !frame->images().empty() && frame->images().front()->mem());
                memory.insert(frame->images().front()->mem()->rawPointer());
                if (keep)
                    kept.push_back(std::move(frame));
            });
            ASSERT_TRUE(answered(stream->startAsync()));
            ASSERT_TRUE(recorder.waitForStateAfterRunning(Stream::Open));
            stream->signalStreamData.disconnect(connection.get());
            ASSERT_EQ(recorder.frameCount(), 50u);
            if (keep)
            {
                ASSERT_EQ(kept.size(), 50u);
                EXPECT_EQ(memory.size(), 50u);
                for (size_t i = 0; i < kept.size(); ++i)
                {
                    const auto [index, mad] = Testing::closestReference(Testing::pixelsOf(*kept[i]), file.reference);
                    EXPECT_EQ(index, int(i));
                    EXPECT_LT(mad, 3.0);
                }
            }
            else
            {
                std::vector<int> expected(50);
                for (int i = 0; i < 50; ++i)
                    expected[size_t(i)] = i;
                EXPECT_EQ(framesOf(recorder.frames(), file), expected);
            }
        }
    }

    TEST(VideoFileStream, DescribesThePositionOrTheSelection)
    {
        const std::string path = Files::get().path("vga30.mkv");
        ASSERT_TRUE(Testing::makeTestsrcFile(path, "libx264", 60, 640, 480, 30));
        auto stream = openStream(path);
        EXPECT_EQ(stream->describe(), "Position 00:00.000, frame 1/60, resolution 640x480, 30 nominal FPS");
        stream->setNextFrame(6);
        EXPECT_EQ(stream->describe(), "Position 00:00.200, frame 7/60, resolution 640x480, 30 nominal FPS");

        StreamRecorder recorder(*stream, false);
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(1));
        const std::string running = stream->describe();
        EXPECT_EQ(running.rfind("Position ", 0), 0u) << running;
        // The meter has not measured yet (0), which is off the nominal rate by more than 1.
        EXPECT_TRUE(contains(running, ", resolution 640x480, 30 nominal FPS , 0 actual FPS")) << running;
        ASSERT_TRUE(answered(stream->pauseAsync()));

        Selection selection({2, 3, 4});
        stream->setSelection(selection);
        EXPECT_EQ(stream->describe(),
                  "Selection 00:00.100, 3 frames, " + ByteSize::toString(uint64_t(640) * 480 * 3 * 3));
        stream->setSelection(Selection({4}));
        EXPECT_EQ(stream->describe().rfind("Position ", 0), 0u);
    }

    TEST(VideoFileStream, PlayingAnEmptySelectionStopsAtTheFirstRead)
    {
        auto stream = openStream(mkv100().path);
        stream->setPlaySelected(true);
        StreamRecorder recorder(*stream, false);
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForStateAfterRunning(Stream::Open));
        EXPECT_EQ(recorder.frameCount(), 0u);
    }

    TEST(VideoFileStream, ExtractsEverySkippedFrameWithItsTime)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        StreamRecorder recorder(*stream, false);
        stream->setNextFrame(40);  // position 41 afterwards
        recorder.clear();

        Progress progress;
        std::vector<std::pair<int, int>> steps;
        progress.setStepObserver([&](const std::string& text, int done, int total) {
            EXPECT_EQ(text, "Extracting Frames...");
            steps.emplace_back(done, total);
        });
        const Selection selection = Selection::fromFirstLastSkip(0, 99, 2);
        std::unique_ptr<SharedImageSet> set = stream->extractFrames(selection, &progress);
        ASSERT_TRUE(set);
        ASSERT_EQ(set->size(), 34);
        for (int k = 0; k < set->size(); ++k)
        {
            SCOPED_TRACE(k);
            const int frame = 3 * k;
            EXPECT_NEAR(set->timestamp(k), frame / 25.0, 1e-9);
            const auto pixels = Testing::rgbOf(*set->get(k)->mem());
            const auto [index, mad] = Testing::closestReference(pixels, file.reference);
            EXPECT_EQ(index, frame);
            EXPECT_LT(mad, 3.0);
        }
        EXPECT_EQ(steps.size(), 34u);
        EXPECT_EQ(steps.back(), std::make_pair(34, 34));
        EXPECT_TRUE(progress.shownTasks().empty()) << "the task goes with the extraction";
        EXPECT_EQ(recorder.frameCount(), 0u) << "extraction emits nothing";

        // The position is restored: playing goes on after frame 40.
        ASSERT_TRUE(answered(stream->startAsync()));
        ASSERT_TRUE(recorder.waitForFrames(1));
        EXPECT_TRUE(answered(stream->stopAsync()));
        EXPECT_EQ(recorder.frames()[0].device, 41u * 40u);
    }

    TEST(VideoFileStream, ExtractionStopsWhenCancelled)
    {
        const Files::File& file = mkv100();
        auto stream = openStream(file.path);
        Progress progress;
        progress.setStepObserver([&](const std::string&, int done, int) {
            if (done == 10)
                progress.cancel();
        });
        Selection all;
        all.setAll(100);
        EXPECT_EQ(stream->extractFrames(all, &progress)->size(), 10);

        // The callback form hands over frames of this stream with both time stamps in video milliseconds.
        progress.setStepObserver(nullptr);
        std::vector<uint64_t> times;
        stream->extractFrames(
            Selection({5, 7}),
            [&](std::shared_ptr<const ImageStreamData> frame) {
                EXPECT_EQ(frame->stream(), stream.get());
                EXPECT_EQ(frame->timestampArrival(), frame->timestampDevice());
                times.push_back(frame->timestampDevice());
            },
            nullptr);
        EXPECT_EQ(times, (std::vector<uint64_t>{200, 280}));
    }

    TEST(VideoFileStream, RefusesToExtractWhilePlayingOrClosed)
    {
        const std::string message = "A VideoFileStream needs to be paused to safely extract frames";
        Selection selection({1, 2, 3});
        {
            SCOPED_TRACE("closed");
            LogCapture log;
            VideoFileStream stream;
            stream.setFilename(mkv100().path);
            EXPECT_EQ(stream.extractFrames(selection, nullptr)->size(), 0);
            EXPECT_EQ(log.count(4, "", message), 1);
        }
        {
            SCOPED_TRACE("running");
            auto stream = openStream(mkv100().path);
            StreamRecorder recorder(*stream, false);
            ASSERT_TRUE(answered(stream->startAsync()));
            ASSERT_TRUE(recorder.waitForFrames(1));
            LogCapture log;
            int called = 0;
            stream->extractFrames(selection, [&](std::shared_ptr<const ImageStreamData>) { ++called; }, nullptr);
            EXPECT_EQ(stream->extractFrames(selection, nullptr)->size(), 0);
            EXPECT_EQ(called, 0);
            EXPECT_EQ(log.count(4, "", message), 2);
            EXPECT_TRUE(answered(stream->stopAsync()));
        }
    }

    // A frame rate of 0 (Theora here) gives device time 0 for every frame and durations of 0 ms, where the plain
    // division would make an infinite or undefined time.
    TEST(VideoFileStream, AFileWithoutFrameRatePlaysAtOnceWithTimeZero)
    {
        const Files::File& file = Files::get().testsrc("ogv", "libtheora", 50);
        auto stream = openStream(file.path);
        stream->setNextFrame(30);
        EXPECT_EQ(stream->describe(), "Position 00:00.000, frame 31/50, resolution 320x240, 0 nominal FPS");
        stream->setSelection(Selection({1, 2}));
        EXPECT_EQ(stream->describe(), "Selection 00:00.000, 2 frames, " + ByteSize::toString(320 * 240 * 2 * 3));
        Selection selection({3, 4});
        std::unique_ptr<SharedImageSet> set = stream->extractFrames(selection, nullptr);
        ASSERT_EQ(set->size(), 2);
        EXPECT_EQ(set->timestamp(0), 0.0);
        EXPECT_EQ(set->timestamp(1), 0.0);
    }
} // namespace Veltrano
