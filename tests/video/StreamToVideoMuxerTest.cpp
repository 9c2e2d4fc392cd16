// Every muxer the ffmpeg program lists, with encoders of kinds a container may or may not describe, recorded
// through the stream-to-video recorder and checked with ffprobe: what the recorder lists is a file that plays.
#include "Host/core/LogCapture.h"
#include "Stream/video/StreamToVideoAlgorithm.h"
#include "LiveVideoTestSupport.h"
#include "StreamToVideoTestSupport.h"
#include "VideoTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // The muxers the ffmpeg program lists: the names of the lines whose flags hold 'E' after the "--" line.
        std::vector<std::string> listedMuxers()
        {
            const Testing::ToolResult listed = Testing::runTool({VELTRANO_FFMPEG, "-hide_banner", "-muxers"});
            std::vector<std::string> names;
            if (listed.status != 0)
                return names;
            bool table = false;
            for (const std::string& line : listed.lines)
            {
                std::istringstream fields(line);
                std::string flags, name;
                fields >> flags >> name;
                if (flags == "--")
                    table = true;
                else if (table && flags.find('E') != std::string::npos && !name.empty())
                    names.push_back(name);
            }
            return names;
        }

        // The video frames ffprobe decodes from the file's first video stream; -1 when it finds none.
        int probedVideoFrames(const std::string& path)
        {
            std::map<std::string, std::string> fields =
                Testing::probeFields(path, "stream=codec_type,nb_read_frames", "v:0");
            if (fields["codec_type"] != "video")
                return -1;
            try
            {
                return std::stoi(fields["nb_read_frames"]);
            }
            catch (const std::exception&)
            {
                return -1;
            }
        }
    } // namespace

    // A pair the recorder takes lists, once finished, its one file, in which ffprobe decodes every frame sent as
    // video; a pair it does not take (a checksum or timestamp output, a muxer that opens files of its own or
    // none, a container that cannot describe the coding) is refused when the recording starts or fails at its
    // end, with one line naming both, and leaves nothing in the folder.
    TEST(StreamToVideoAlgorithm, EveryMuxerTakenListsAFileThatPlays)
    {
        const std::vector<std::string> muxers = listedMuxers();
        ASSERT_GT(muxers.size(), 50u);
        const char* const encoders[] = {"libx264", "mpeg4", "ffv1", "mpeg2video", "rawvideo"};
        constexpr int kFrames = 5;
        int accepted = 0, listed = 0, refused = 0, failedAtEnd = 0;
        std::vector<std::string> noVideo, shortVideo;
        std::string listedPairs;
        for (const std::string& format : muxers)
            for (const char* encoder : encoders)
            {
                const std::string pair = format + "/" + encoder;
                SCOPED_TRACE(pair);
                Testing::PairRecording r(format, encoder, 128, 96);
                LogCapture log(2);
                r.algorithm.compute();
                const bool started = r.algorithm.isRecording();
                for (int i = 0; i < kFrames; ++i)
                    r.input.emitImage(*Testing::makeFrame(256, 64, 3, i));
                r.algorithm.finishWriting();
                ASSERT_EQ(r.told.size(), 1u);
                EXPECT_EQ(r.told[0].first, r.path);
                const std::string named = "container '" + format + "' and encoder '" + encoder + "'";
                accepted += started ? 1 : 0;
                if (r.told[0].second.empty())
                {
                    ++listed;
                    listedPairs += " " + pair;
                    const int frames = std::filesystem::exists(r.path) ? probedVideoFrames(r.path) : -1;
                    if (frames < 1)
                        noVideo.push_back(pair);
                    else if (frames != kFrames)
                        shortVideo.push_back(pair + " (" + std::to_string(frames) + " frames)");
                    EXPECT_EQ(frames, kFrames) << "the listed file of " << pair;
                    EXPECT_EQ(log.countContaining(named), 0);
                    continue;
                }
                (started ? failedAtEnd : refused) += 1;
                // A container the recorder does not know at all (a device output of the ffmpeg program) is named
                // alone; every other refusal names both.
                const std::string unknown = "Unknown container format '" + format + "'";
                EXPECT_TRUE(r.told[0].second.find(named) != std::string::npos || r.told[0].second == unknown)
                    << r.told[0].second;
                EXPECT_EQ(log.countContaining(r.told[0].second), 1);
                EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(r.path).parent_path()));
            }
        std::cout << muxers.size() << " muxers x " << std::size(encoders) << " encoders: " << accepted
                  << " pairs started, " << listed << " listed a file, " << noVideo.size()
                  << " of them holding no video that plays, " << shortVideo.size() << " fewer frames than sent; " << refused << " refused at the start, " << failedAtEnd
                  << " failed at the end\n";
        std::cout << "listed:" << listedPairs << "\n";
        for (const std::string& pair : noVideo)
            std::cout << "  listed without video: " << pair << "\n";
        for (const std::string& pair : shortVideo)
            std::cout << "  listed with frames missing: " << pair << "\n";
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
