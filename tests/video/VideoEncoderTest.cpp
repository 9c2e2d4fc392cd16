// The video encoder: each software codec's stream checked by ffprobe and ffmpeg, and the encoder's own rules
// (mailbox, reinitialisation, refusals, hardware names that cannot open here).
#include "Stream/video/VideoEncoder.h"

#include "EncoderTestSupport.h"
#include "VideoTestSupport.h"

#include "../network/NetworkTestSupport.h"
#include "Host/core/LogCapture.h"
#include "Host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

namespace Veltrano
{
    namespace
    {
        using Testing::PacketCollector;
        // The tests also spell this size out as text, in "width=320", "height=240" and the
        // "320x240" log lines, so a change here must be carried over to those strings.
        constexpr int kWidth = 320;
        constexpr int kHeight = 240;
        const char* const kCategory = "Stream.VideoEncoder";

        // Appends the low `bytes` bytes of `value`, lowest first. With value 320 and 2 bytes it
        // appends 0x40, then 0x01. Higher bytes are dropped without notice, so the caller must
        // pick a width that fits.
        void putLe(std::vector<uint8_t>& out, uint64_t value, int bytes)
        {
            for (int i = 0; i < bytes; ++i)
                out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }

        // An IVF file around AV1 payloads: the 32-byte file header, then 12 bytes (size, pts) per frame.
        std::vector<uint8_t> ivf(const std::vector<Testing::EncodedPacket>& packets, int width, int height)
        {
            // The fields must add up to the 32 bytes that the header states as its own length: 4
            // signature, 2 version, 2 header length, 4 codec tag, 2 width, 2 height, 4 + 4 time
            // base, 4 frame count, 4 unused.
            std::vector<uint8_t> out = {'D', 'K', 'I', 'F'};
            putLe(out, 0, 2);
            putLe(out, 32, 2);
            out.insert(out.end(), {'A', 'V', '0', '1'});
            putLe(out, static_cast<uint64_t>(width), 2);
            putLe(out, static_cast<uint64_t>(height), 2);
            // The time base is 30 over 1, denominator first, so the frame index written as pts
            // below counts thirtieths of a second.
            putLe(out, 30, 4);
            putLe(out, 1, 4);
            putLe(out, packets.size(), 4);
            putLe(out, 0, 4);
            for (size_t i = 0; i < packets.size(); ++i)
            {
                // The size covers the payload alone, not these 12 bytes; a reader uses it to find
                // the next frame header.
                putLe(out, packets[i].payload.size(), 4);
                putLe(out, i, 8);
                out.insert(out.end(), packets[i].payload.begin(), packets[i].payload.end());
            }
            return out;
        }

        // Joins the payloads back to back in packet order. That is enough for MPEG-4, whose
        // elementary stream can be read without a container around it.
        std::vector<uint8_t> concatenated(const std::vector<Testing::EncodedPacket>& packets)
        {
            std::vector<uint8_t> out;
            for (const auto& p : packets)
                out.insert(out.end(), p.payload.begin(), p.payload.end());
            return out;
        }

        // Feeds `count` frames closed-loop: the next one only after the previous packet came.
        bool feedClosedLoop(VideoEncoder& encoder, PacketCollector& collector, int channels, int count, int first = 0,
                            size_t already = 0)
        {
            // Waiting after each feed keeps an image from being overwritten in the mailbox, so
            // `count` images give `count` packets. `first` numbers the pictures and `already` is
            // how many packets the collector held before. With count 2, first 3 and already 3, it
            // feeds pictures 3 and 4 and waits for packet totals of 4 and 5.
            for (int i = 0; i < count; ++i)
            {
                encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, channels, first + i));
                if (!collector.waitFor(already + static_cast<size_t>(i) + 1))
                    return false;
            }
            return true;
        }
    }

    // One combination of codec, channel count and preset; the instantiation below turns each row
    // into a test of its own.
    struct CodecRow
    {
        VideoEncoder::Codec codec;
        int channels;
        VideoEncoder::Preset preset;
    };

    class VideoEncoderCodecTest : public ::testing::TestWithParam<CodecRow>
    {
    };

    // The two software encoders that open here, both channel counts (4 channels reach them through the
    // converter) and two presets: each stream must be what an independent decoder expects.
    TEST_P(VideoEncoderCodecTest, StreamIsReadByFfprobeAndFfmpeg)
    {
        const CodecRow row = GetParam();
        const std::string name = VideoEncoder::codecName(row.codec);
        LogCapture capture;
        PacketCollector collector;
        // Declared after the collector, so it is destroyed before the collector that its callback
        // fills. The other tests keep this order too.
        VideoEncoder encoder(collector.callback());
        ASSERT_TRUE(encoder.start(row.codec, 30, row.preset));
        ASSERT_TRUE(feedClosedLoop(encoder, collector, row.channels, 30));
        EXPECT_TRUE(encoder.stop());

        const auto packets = collector.packets();
        ASSERT_EQ(packets.size(), 30u);
        for (size_t i = 0; i < packets.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(packets[i].header.frameId, static_cast<int>(i));
            // The first image sets the codec up, so packet 0 carries the flag. Size and channel
            // count then stay the same, so packets 1 to 29 must not carry it.
            EXPECT_EQ(packets[i].reinitialised, i == 0);
            EXPECT_EQ(packets[i].header.codec, row.codec);
            EXPECT_EQ(packets[i].header.width, kWidth);
            EXPECT_EQ(packets[i].header.height, kHeight);
            // The message is the payload plus a fixed 28 bytes, whatever the codec or the frame.
            EXPECT_EQ(packets[i].messageSize, 28 + packets[i].payload.size());
        }
        // One match for 30 frames shows that the codec was opened once and then kept.
        EXPECT_EQ(capture.count(2, kCategory, "using VideoEncoder '" + name + "'"), 1);
        EXPECT_TRUE(capture.recordsAtLeast(3).empty());

        Testing::TempDir dir;
        // The container follows the codec: AV1 payloads are wrapped in IVF, which marks where each
        // one ends, while MPEG-4 payloads are written as they are.
        const bool av1 = row.codec == VideoEncoder::AV1_AOM;
        const std::string file = dir.path(av1 ? "stream.ivf" : "stream.m4v");
        ASSERT_TRUE(Testing::writeFile(file, av1 ? ivf(packets, kWidth, kHeight) : concatenated(packets)));

        // -count_frames makes ffprobe decode the stream and count what comes out, so
        // nb_read_frames does not rest on the frame count written into the IVF header.
        // noprint_wrappers leaves bare key=value lines.
        const auto stream = Testing::runTool({VELTRANO_FFPROBE, "-v", "error", "-count_frames", "-select_streams",
                                              "v:0", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                              "-of", "default=noprint_wrappers=1", file});
        ASSERT_TRUE(stream.status);
        EXPECT_EQ(*stream.status, 0);
        // ffprobe reports the format, "av1", and not the name of the encoder that made it,
        // "libaom-av1". The comparison below covers the order of the lines as well, so an extra
        // line of output fails it.
        const std::vector<std::string> expected = {"codec_name=" + std::string(av1 ? "av1" : "mpeg4"),
                                                   "width=320", "height=240", "nb_read_frames=30"};
        EXPECT_EQ(stream.lines, expected);

        // Prints one line per frame, "1" for a key frame and "0" otherwise; p=0 drops the section
        // name that would stand in front.
        const auto frames = Testing::runTool({VELTRANO_FFPROBE, "-v", "error", "-show_frames", "-show_entries",
                                              "frame=key_frame", "-of", "csv=p=0", file});
        ASSERT_TRUE(frames.status);
        ASSERT_GE(frames.lines.size(), 2u);
        EXPECT_EQ(frames.lines[0], "1");
        // The second frame must be a key frame too, not just the one that opens the stream.
        EXPECT_EQ(frames.lines[1], "1");

        // -xerror makes ffmpeg exit with a failure on a decoding error, so the exit status can
        // serve as the verdict. The null output throws the decoded pictures away.
        const auto decode =
            Testing::runTool({VELTRANO_FFMPEG, "-nostdin", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
        ASSERT_TRUE(decode.status);
        EXPECT_EQ(*decode.status, 0);
    }

    INSTANTIATE_TEST_SUITE_P(
        SoftwareCodecs, VideoEncoderCodecTest,
        ::testing::Values(CodecRow{VideoEncoder::AV1_AOM, 3, VideoEncoder::LowLatency},
                          CodecRow{VideoEncoder::AV1_AOM, 3, VideoEncoder::HighQuality},
                          CodecRow{VideoEncoder::AV1_AOM, 4, VideoEncoder::LowLatency},
                          CodecRow{VideoEncoder::AV1_AOM, 4, VideoEncoder::HighQuality},
                          CodecRow{VideoEncoder::MPEG4, 3, VideoEncoder::LowLatency},
                          CodecRow{VideoEncoder::MPEG4, 3, VideoEncoder::HighQuality},
                          CodecRow{VideoEncoder::MPEG4, 4, VideoEncoder::LowLatency},
                          CodecRow{VideoEncoder::MPEG4, 4, VideoEncoder::HighQuality}),
        [](const ::testing::TestParamInfo<CodecRow>& info) {
            // GoogleTest accepts only letters, digits and underscores here and needs a different
            // name for each row. Codec, channel count and preset together tell the eight rows
            // apart, as in "Av1_4ch_preset" followed by the preset's number.
            std::ostringstream name;
            name << (info.param.codec == VideoEncoder::AV1_AOM ? "Av1" : "Mpeg4") << "_" << info.param.channels
                 << "ch_preset" << info.param.preset;
            return name.str();
        });

    // Before the fix, 4-channel images went to the software encoders as RGB with a filler byte, which neither
    // takes: the codec did not open and every 4-channel stream ended with "Invalid VideoEncoder, aborting".
    // The codec rows above with 4 channels are that regression's test; this one checks the picture too.
    TEST(VideoEncoderTest, FourChannelImagesKeepTheirColours)
    {
        LogCapture capture;
        PacketCollector collector;
        VideoEncoder encoder(collector.callback());
        ASSERT_TRUE(encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::HighQuality));
        // Feeds pictures 41 and 42. The checks below use the second one, so the source image is
        // made again with number 42.
        ASSERT_TRUE(feedClosedLoop(encoder, collector, 4, 2, 41));
        encoder.stop();
        std::vector<std::vector<uint8_t>> payloads;
        for (const auto& p : collector.packets())
            payloads.push_back(p.payload);
        const auto decoded = Testing::decodePayloads("mpeg4", payloads);
        ASSERT_EQ(decoded.size(), 2u);
        // The source is reduced to RGB because the decoded picture has 3 channels, and both
        // buffers must have the same length for the comparison.
        const auto source = Testing::rgbOf(*Testing::makeFrame(kWidth, kHeight, 4, 42));
        EXPECT_EQ(Testing::readCounter(decoded[1].data(), kWidth, 3), 42);
        // The counter shows that it is the right picture, and the PSNR shows that its colours
        // survived. MPEG-4 is lossy, so the test asks for 30 dB and not for equal bytes.
        EXPECT_GE(Testing::psnr(source.data(), decoded[1].data(), source.size()), 30.0);
        EXPECT_EQ(capture.count(4, kCategory, "Invalid VideoEncoder, aborting"), 0);
    }

    // Three images arrive while the thread is inside the first callback: only the newest is encoded next.
    TEST(VideoEncoderTest, MailboxKeepsOnlyTheNewestImage)
    {
        PacketCollector collector;
        std::promise<void> entered;
        std::promise<void> release;
        // A shared_future can be copied into the lambda below, which a plain future cannot.
        std::shared_future<void> released = release.get_future().share();
        collector.setHook([&entered, released](size_t index) {
            // Only the first packet blocks. A second set_value() on the same promise would throw,
            // so later packets must leave before reaching it.
            if (index != 0)
                return;
            entered.set_value();
            // The wait is bounded because a failed assertion can leave the test before
            // release.set_value(). The encoder is then destroyed while the promise still exists,
            // and an endless wait would hold its thread forever.
            released.wait_for(std::chrono::seconds(20));
        });
        VideoEncoder encoder(collector.callback());
        ASSERT_TRUE(encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::HighQuality));
        encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, 3, 100));
        auto enteredFuture = entered.get_future();
        // From here on the thread has taken picture 100 and sits in the callback, so the mailbox
        // is empty and nothing empties it until the release. Without this wait the flags checked
        // below would depend on timing.
        ASSERT_EQ(enteredFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);

        encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, 3, 101));
        // The flag tells whether the image before the latest one had been taken when the latest
        // was fed. 101 finds an empty mailbox, so it is true; 102 replaces 101 and 103 replaces
        // 102, so it is false both times.
        EXPECT_TRUE(encoder.lastImageProcessed());
        encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, 3, 102));
        EXPECT_FALSE(encoder.lastImageProcessed());
        encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, 3, 103));
        EXPECT_FALSE(encoder.lastImageProcessed());
        release.set_value();

        ASSERT_TRUE(collector.waitFor(2));
        encoder.stop();
        const auto packets = collector.packets();
        ASSERT_EQ(packets.size(), 2u);
        // Frame ids count encoded images, not fed ones: four images were fed, yet the second
        // packet has id 1, with no gap for the two that were replaced.
        EXPECT_EQ(packets[1].header.frameId, 1);
        const auto decoded = Testing::decodePayloads("mpeg4", {packets[0].payload, packets[1].payload});
        ASSERT_EQ(decoded.size(), 2u);
        EXPECT_EQ(Testing::readCounter(decoded[0].data(), kWidth, 3), 100);
        // Picture 103 follows 100 directly, so 101 and 102 were dropped and not merely delayed.
        EXPECT_EQ(Testing::readCounter(decoded[1].data(), kWidth, 3), 103);
    }

    // Each way to reinitialise: the packet after it restarts the frame ids and carries the flag.
    TEST(VideoEncoderTest, ReinitialisationRestartsFrameIds)
    {
        struct Row
        {
            const char* name;
            // Runs between the two bursts of images. The first row does nothing here, because its
            // trigger is the changed channel count of the next image.
            std::function<void(VideoEncoder&)> between;
            int channelsAfter;
            // The log line that names the cause, or null where the test expects no such line. It
            // also selects the expected counts at the end of the loop.
            const char* line;
        };
        const Row rows[] = {
            {"3 then 4 channels", [](VideoEncoder&) {}, 4, "number of channels changed from 3 to 4"},
            {"restartEncoder at unchanged size", [](VideoEncoder& e) { e.restartEncoder(); }, 3, nullptr},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture capture;
            PacketCollector collector;
            VideoEncoder encoder(collector.callback());
            ASSERT_TRUE(encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency));
            ASSERT_TRUE(feedClosedLoop(encoder, collector, 3, 3));
            // The three packets have already arrived, so the mailbox is empty and the change falls
            // cleanly between the third and the fourth packet.
            row.between(encoder);
            ASSERT_TRUE(feedClosedLoop(encoder, collector, row.channelsAfter, 2, 3, 3));
            encoder.stop();
            const auto packets = collector.packets();
            ASSERT_EQ(packets.size(), 5u);
            // Three packets before the change and two after it. Ids restart at 0 in the fourth
            // packet, the same one that carries the flag again.
            const int ids[] = {0, 1, 2, 0, 1};
            const bool flags[] = {true, false, false, true, false};
            for (size_t i = 0; i < 5; ++i)
            {
                EXPECT_EQ(packets[i].header.frameId, ids[i]) << i;
                EXPECT_EQ(packets[i].reinitialised, flags[i]) << i;
            }
            // The first setup logs this line in both rows. After a plain restart it appears again
            // with 3 channels, giving 2; after the channel change the second setup says 4
            // channels, so this text stays at 1.
            EXPECT_EQ(capture.count(2, kCategory, "[Server] Reconfiguring VideoEncoder to: 320x240 | num channels: 3"),
                      row.line ? 1 : 2);
            if (row.line)
            {
                EXPECT_EQ(capture.count(2, kCategory, row.line), 1);
                EXPECT_EQ(
                    capture.count(2, kCategory, "[Server] Reconfiguring VideoEncoder to: 320x240 | num channels: 4"), 1);
            }
        }
    }

    // stop() returns false when there is nothing to stop, both before the first start and after a
    // completed stop. The refused start asks for AV1, so an MPEG4 packet afterwards shows that it
    // left the running settings alone.
    TEST(VideoEncoderTest, StartTwiceIsRefused)
    {
        PacketCollector collector;
        VideoEncoder encoder(collector.callback());
        EXPECT_FALSE(encoder.stop());
        EXPECT_TRUE(encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency));
        EXPECT_FALSE(encoder.start(VideoEncoder::AV1_AOM, 25, VideoEncoder::HighQuality));
        ASSERT_TRUE(feedClosedLoop(encoder, collector, 3, 1));
        EXPECT_EQ(collector.packets()[0].header.codec, VideoEncoder::MPEG4);
        EXPECT_TRUE(encoder.stop());
        EXPECT_FALSE(encoder.stop());
    }

    // Each refusal keeps the mailbox as it was and says why in its own words.
    TEST(VideoEncoderTest, FeedFrameRefusals)
    {
        // A row holds a unique_ptr and cannot be copied, so the rows are pushed one by one instead
        // of being given to the vector as an initializer list.
        struct Row
        {
            const char* name;
            std::unique_ptr<MemImage> image;
            // Null has two meanings, told apart by the image: with no image, nothing may be
            // logged; with an image, the expected text is built from its channel count.
            const char* line;
        };
        std::vector<Row> rows;
        rows.push_back({"null", nullptr, nullptr});
        rows.push_back({"2 slices", std::make_unique<TypedImage<unsigned char>>(64, 64, 2, 3),
                        "Images with multiple slices are not supported"});
        rows.push_back({"16-bit", std::make_unique<TypedImage<unsigned short>>(64, 64, 1, 3),
                        "Only 8bit images are accepted"});
        // Values on both sides of the accepted 3 and 4. They share one message that differs in the
        // number at its end, such as "channels: 5".
        for (int channels : {1, 2, 5})
            rows.push_back({"channels", std::make_unique<TypedImage<unsigned char>>(64, 64, 1, channels),
                            nullptr});
        const std::string channelText =
            "number of channels of the image must be 3 or 4, provided number of channels: ";

        PacketCollector collector;
        // The encoder is not started yet, so these refusals come from feedFrame() itself, with no
        // encoding thread involved.
        VideoEncoder encoder(collector.callback());
        for (Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture capture;
            std::string expected = row.line ? row.line : "";
            if (row.image && !row.line)
                expected = channelText + std::to_string(row.image->channels());
            encoder.feedFrame(std::move(row.image));
            const auto records = capture.records();
            if (expected.empty())
            {
                EXPECT_TRUE(records.empty());
                continue;
            }
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, 4);
            EXPECT_EQ(records[0].category, kCategory);
            EXPECT_EQ(records[0].message, expected);
        }
        // Nothing reached the mailbox: a start encodes only what is fed after it.
        ASSERT_TRUE(encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency));
        ASSERT_TRUE(feedClosedLoop(encoder, collector, 3, 1, 7));
        encoder.stop();
        EXPECT_EQ(collector.packets().size(), 1u);
    }

    // The hardware names cannot open on this machine: the thread ends by itself after one clear line, no
    // packet is produced, and the ended thread must be joined by stop() before the next start.
    TEST(VideoEncoderTest, HardwareEncodersFailAndEndTheThread)
    {
        struct Row
        {
            VideoEncoder::Codec codec;
            // The level differs with the kind of failure: 4 where the encoder was found but could
            // not be opened, 1 where its name was not found at all.
            int level;
            std::string line;
        };
        const std::string reasons = " codec. Possible reasons: unsupported hardware, or faulty codec options";
        const Row rows[] = {
            {VideoEncoder::HEVC_NVENC, 4, "Could not use: hevc_nvenc" + reasons},
            {VideoEncoder::HEVC_QSV, 4, "Could not use: hevc_qsv" + reasons},
            {VideoEncoder::H264_NVENC, 4, "Could not use: h264_nvenc" + reasons},
            {VideoEncoder::H264_QSV, 4, "Could not use: h264_qsv" + reasons},
            {VideoEncoder::AV1_NVENC, 1, "could not find VideoEncoder: av1_nvenc"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.line);
            LogCapture capture;
            // Created before start(), so that it is already listening when the thread writes the
            // line.
            Testing::LogWaiter aborted("Invalid VideoEncoder, aborting");
            PacketCollector collector;
            VideoEncoder encoder(collector.callback());
            // start() succeeds even for a codec that cannot open. The failure shows up later, on
            // the encoder's thread, which is why the test has to wait for the log.
            ASSERT_TRUE(encoder.start(row.codec, 30, VideoEncoder::LowLatency));
            encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, 4, 1));
            ASSERT_TRUE(aborted.wait(1, std::chrono::seconds(20)));
            EXPECT_EQ(capture.count(row.level, kCategory, row.line), 1);
            EXPECT_EQ(capture.count(4, kCategory, "Invalid VideoEncoder, aborting"), 1);
            // The thread has given up but has not been joined, so the encoder still counts as
            // started and refuses a new start. stop() returns true because there is a thread to
            // join.
            EXPECT_FALSE(encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency));
            EXPECT_TRUE(encoder.stop());
            EXPECT_TRUE(collector.packets().empty());
            EXPECT_TRUE(encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency));
            ASSERT_TRUE(feedClosedLoop(encoder, collector, 3, 1));
            // The failed run leaves nothing behind: the same object starts again with id 0 and the
            // flag set, like a new one.
            EXPECT_EQ(collector.packets()[0].header.frameId, 0);
            EXPECT_TRUE(collector.packets()[0].reinitialised);
        }
    }

    // An unknown preset warns only for the NVENC rows; "libaom-av1" then opens without options.
    TEST(VideoEncoderTest, UnknownPreset)
    {
        // The cast makes a value that the encoder does not know as a preset; the warning below
        // prints it as 3.
        const auto preset = static_cast<VideoEncoder::Preset>(3);
        {
            LogCapture capture;
            PacketCollector collector;
            VideoEncoder encoder(collector.callback());
            Testing::LogWaiter opened("using VideoEncoder 'libaom-av1'");
            ASSERT_TRUE(encoder.start(VideoEncoder::AV1_AOM, 30, preset));
            encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, 3, 1));
            ASSERT_TRUE(opened.wait(1, std::chrono::seconds(20)));
            encoder.stop();
            // The unknown preset passes silently here, and the codec still opens.
            EXPECT_EQ(capture.countContaining("Unknown Preset level"), 0);
            EXPECT_EQ(capture.count(4, kCategory, "Invalid VideoEncoder, aborting"), 0);
        }
        {
            LogCapture capture;
            Testing::LogWaiter aborted("Invalid VideoEncoder, aborting");
            PacketCollector collector;
            VideoEncoder encoder(collector.callback());
            ASSERT_TRUE(encoder.start(VideoEncoder::H264_NVENC, 30, preset));
            encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, 3, 1));
            ASSERT_TRUE(aborted.wait(1, std::chrono::seconds(20)));
            encoder.stop();
            // Taken once and kept, because the two iterators below can only be compared if they
            // point into the same container.
            const auto messages = capture.messages();
            const auto warning = std::find(messages.begin(), messages.end(),
                                           "Unknown Preset level: 3 for codec: h264_nvenc");
            const auto failure = std::find(messages.begin(), messages.end(),
                                           "Could not use: h264_nvenc codec. Possible reasons: unsupported "
                                           "hardware, or faulty codec options");
            ASSERT_NE(warning, messages.end());
            // Both lines must be found before their order means anything. A missing failure line
            // would give end(), which lies after the warning, and the order check would pass.
            ASSERT_NE(failure, messages.end());
            EXPECT_LT(warning, failure);
            EXPECT_EQ(capture.count(3, kCategory, "Unknown Preset level: 3 for codec: h264_nvenc"), 1);
        }
    }

    TEST(VideoEncoderTest, AvailableCodecsAreThoseTheCliLists)
    {
        // The comparison needs the ffmpeg tool and the library used by the encoder to offer the
        // same encoders; with differing builds the two lists could disagree.
        const auto listed = Testing::runTool({VELTRANO_FFMPEG, "-hide_banner", "-encoders"});
        ASSERT_TRUE(listed.status);
        std::set<std::string> names;
        for (const std::string& line : listed.lines)
        {
            std::istringstream in(line);
            std::string flags, name;
            // An encoder line starts with its flags and then the name. Blank lines fail to parse
            // and are skipped; the legend lines put harmless words such as "=" into the set, which
            // match no codec name.
            if (in >> flags >> name)
                names.insert(name);
        }
        std::vector<VideoEncoder::Codec> expected;
        // Goes through the ids 0 to 6 in rising order. The vectors are compared element by
        // element, so availableCodecs() must return that order as well as the same codecs.
        for (int id = 0; id <= 6; ++id)
            if (names.count(VideoEncoder::codecName(static_cast<VideoEncoder::Codec>(id))))
                expected.push_back(static_cast<VideoEncoder::Codec>(id));
        LogCapture capture;
        EXPECT_EQ(VideoEncoder::availableCodecs(), expected);
        EXPECT_EQ(capture.countContaining("Available Encoders: "), 1);
        // 7 and -1 lie just outside the ids 0 to 6, one on each side, and must give "unknown"
        // instead of a read beyond the known names.
        EXPECT_EQ(VideoEncoder::codecName(static_cast<VideoEncoder::Codec>(7)), "unknown");
        EXPECT_EQ(VideoEncoder::codecName(static_cast<VideoEncoder::Codec>(-1)), "unknown");
    }
}
