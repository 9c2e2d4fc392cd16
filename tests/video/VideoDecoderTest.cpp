// The video decoder: opening and switching decoders, frame-id gaps, stopping with a full queue, the detected
// size, the hardware wish without a device, estimates, and pictures checked against independent decoders
// (the ffmpeg CLI's own decode of its streams, and our encoder's sources).
#include "Stream/video/VideoDecoder.h"
#include "Stream/video/VideoDecoder_p.h"

#include "DecoderTestSupport.h"
#include "EncoderTestSupport.h"
#include "VideoTestSupport.h"

#include "../network/NetworkTestSupport.h"
#include "Host/core/LogCapture.h"
#include "Host/testing/LogLineBound.h"
#include "Stream/video/VideoEncoder.h"

extern "C" {
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <map>
#include <thread>

namespace Veltrano
{
    namespace
    {
        constexpr int kWidth = 320;
        constexpr int kHeight = 240;
        const char* const kCategory = "Stream.VideoDecoder";
        const std::string kNoDevice =
            "Could not find any device for hardware acceleration, reverting to CPU based decoding";

        std::string configuring(int width, int height, const std::string& name)
        {
            return "[Client] Configuring VideoDecoder to: " + std::to_string(width) + "x" + std::to_string(height) +
                   " | codec decoder: " + name;
        }
    }

    // Reference streams the CLI encodes once for the whole suite, cut into packets by libavcodec's parser.
    class VideoDecoderTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            s_dir = new Testing::TempDir();
            const struct
            {
                const char* encoder;
                const char* parser;
                const char* file;
            } streams[] = {{"libx264", "h264", "ref.h264"}, {"libx265", "hevc", "ref.hevc"}, {"mpeg4", "mpeg4", "ref.m4v"}};
            for (const auto& s : streams)
            {
                const std::string path = s_dir->path(s.file);
                if (Testing::encodeReferenceStream(s.encoder, kWidth, kHeight, 12, path))
                    s_packets[s.parser] = Testing::parsePackets(s.parser, path);
            }
        }

        static void TearDownTestSuite()
        {
            delete s_dir;
            s_dir = nullptr;
            s_packets.clear();
        }

        void SetUp() override
        {
            for (const char* name : {"h264", "hevc", "mpeg4"})
                ASSERT_EQ(s_packets[name].size(), 12u) << name;
        }

        static const std::vector<uint8_t>& packet(const std::string& codec, size_t index)
        {
            return s_packets[codec][index];
        }

        static Testing::TempDir* s_dir;
        static std::map<std::string, std::vector<std::vector<uint8_t>>> s_packets;
    };

    Testing::TempDir* VideoDecoderTest::s_dir = nullptr;
    std::map<std::string, std::vector<std::vector<uint8_t>>> VideoDecoderTest::s_packets;

    // The first decoder is opened at thread start without a size; the first packet's size then reopens it.
    TEST_F(VideoDecoderTest, FirstPacketOpensAtThreadStartAndTheSizeReopens)
    {
        LogCapture capture;
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        EXPECT_EQ(decoder.detectedImageSize(), std::make_pair(-1, -1));
        ASSERT_TRUE(decoder.start());
        for (int i = 0; i < 3; ++i)
            decoder.feedByteBuffer(Testing::frameMessage(0, i, kWidth, kHeight, packet("hevc", static_cast<size_t>(i))));
        ASSERT_TRUE(images.waitFor(3));
        decoder.stop();
        EXPECT_EQ(decoder.detectedImageSize(), std::make_pair(kWidth, kHeight));
        const auto messages = capture.messages();
        std::vector<std::string> configured;
        for (const auto& m : messages)
            if (m.rfind("[Client] Configuring", 0) == 0)
                configured.push_back(m);
        EXPECT_EQ(configured, (std::vector<std::string>{configuring(-1, -1, "hevc"), configuring(320, 240, "hevc")}));
        for (const auto& image : images.images())
        {
            const ImageDescriptor d = image->descriptor();
            EXPECT_EQ(d.pixelType, PixelType::UByte);
            EXPECT_EQ(d.channels, 3);
            EXPECT_EQ(d.slices, 1);
            EXPECT_EQ(d.width, kWidth);
            EXPECT_EQ(d.height, kHeight);
            EXPECT_EQ(d.spacing, Eigen::Vector3d::Ones());
        }
        EXPECT_TRUE(capture.recordsAtLeast(3).empty());
    }

    TEST_F(VideoDecoderTest, AnotherCodecIdSwitchesTheDecoder)
    {
        LogCapture capture;
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        ASSERT_TRUE(decoder.start());
        decoder.feedByteBuffer(Testing::frameMessage(1, 0, kWidth, kHeight, packet("hevc", 0)));
        decoder.feedByteBuffer(Testing::frameMessage(1, 1, kWidth, kHeight, packet("hevc", 1)));
        for (int i = 0; i < 3; ++i)
            decoder.feedByteBuffer(Testing::frameMessage(3, 2 + i, kWidth, kHeight, packet("h264", static_cast<size_t>(i))));
        ASSERT_TRUE(images.waitFor(5));
        decoder.stop();
        EXPECT_EQ(capture.count(2, kCategory, configuring(320, 240, "h264")), 1);
        EXPECT_TRUE(capture.recordsAtLeast(3).empty());
    }

    // restartDecoder reopens the decoder before the next packet once a size is known, and only then.
    TEST_F(VideoDecoderTest, RestartDecoderReopensBeforeTheNextPacket)
    {
        LogCapture capture;
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        decoder.restartDecoder();  // no size yet: the first packet is decoded by the decoder opened at start
        ASSERT_TRUE(decoder.start());
        decoder.feedByteBuffer(Testing::frameMessage(2, 0, kWidth, kHeight, packet("h264", 0)));
        decoder.feedByteBuffer(Testing::frameMessage(2, 1, kWidth, kHeight, packet("h264", 1)));
        ASSERT_TRUE(images.waitFor(2));
        EXPECT_EQ(capture.count(2, kCategory, configuring(320, 240, "h264")), 1);
        decoder.restartDecoder();
        // After a reopening the stream must start again at a key frame: packet 0 is one.
        decoder.feedByteBuffer(Testing::frameMessage(2, 2, kWidth, kHeight, packet("h264", 0)));
        ASSERT_TRUE(images.waitFor(3));
        decoder.stop();
        EXPECT_EQ(capture.count(2, kCategory, configuring(320, 240, "h264")), 2);
        EXPECT_TRUE(capture.recordsAtLeast(3).empty());
    }

    // Gaps are reported, not repaired; the last id survives stop and start.
    TEST_F(VideoDecoderTest, FrameIdGaps)
    {
        LogCapture capture;
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        ASSERT_TRUE(decoder.start());
        const int ids[] = {0, 1, 2, 5};
        for (size_t i = 0; i < 4; ++i)
            decoder.feedByteBuffer(Testing::frameMessage(2, ids[i], kWidth, kHeight, packet("h264", i)));
        ASSERT_TRUE(images.waitFor(4));
        EXPECT_EQ(capture.countContaining("Gap in frame ids"), 1);
        EXPECT_EQ(capture.count(4, kCategory, "Gap in frame ids: 2 -> 5"), 1);
        decoder.stop();
        ASSERT_TRUE(decoder.start());
        decoder.feedByteBuffer(Testing::frameMessage(2, 0, kWidth, kHeight, packet("h264", 0)));
        ASSERT_TRUE(images.waitFor(5));
        decoder.stop();
        EXPECT_EQ(capture.count(4, kCategory, "Gap in frame ids: 5 -> 0"), 1);
        EXPECT_EQ(capture.countContaining("Gap in frame ids"), 2);
    }

    // Messages still queued at stop are destroyed undecoded: the one fed after the next start is the only
    // image (were the 100 decoded, they would come first, in queue order).
    TEST_F(VideoDecoderTest, StopDestroysQueuedMessages)
    {
        LogCapture capture;
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        for (int i = 0; i < 100; ++i)
            decoder.feedByteBuffer(Testing::frameMessage(6, i, kWidth, kHeight, packet("mpeg4", static_cast<size_t>(i % 2))));
        EXPECT_TRUE(decoder.stop());
        decoder.feedByteBuffer(Testing::frameMessage(6, 0, kWidth, kHeight, packet("mpeg4", 0)));  // dropped too
        ASSERT_TRUE(decoder.start());
        decoder.feedByteBuffer(Testing::frameMessage(6, 0, kWidth, kHeight, packet("mpeg4", 0)));
        ASSERT_TRUE(images.waitFor(1));
        EXPECT_TRUE(decoder.stop());
        EXPECT_EQ(images.count(), 1u);
        EXPECT_EQ(capture.countContaining("Gap in frame ids"), 0);
    }

    TEST_F(VideoDecoderTest, WishWithoutDeviceWarnsAndDecodesInSoftware)
    {
        LogCapture capture;
        VideoDecoder decoder;
        EXPECT_TRUE(decoder.useHardwareAcceleration());
        Testing::ImageCollector images(decoder);
        ASSERT_TRUE(decoder.start());
        for (size_t i = 0; i < 3; ++i)
            decoder.feedByteBuffer(Testing::frameMessage(2, static_cast<int>(i), kWidth, kHeight, packet("h264", i)));
        ASSERT_TRUE(images.waitFor(3));
        EXPECT_FALSE(decoder.hardwareAccelerationUsed());
        decoder.stop();
        EXPECT_GE(capture.count(2, kCategory, "Requesting hardware acceleration"), 1);
        EXPECT_GE(capture.count(3, kCategory, kNoDevice), 1);
        EXPECT_EQ(capture.count(2, kCategory, configuring(320, 240, "h264")), 1);
        EXPECT_TRUE(decoder.useHardwareAcceleration());
    }

    TEST_F(VideoDecoderTest, CliStreamsDecodeLikeTheCli)
    {
        const struct
        {
            int codec;
            const char* name;
            const char* file;
        } rows[] = {{2, "h264", "ref.h264"}, {0, "hevc", "ref.hevc"}, {6, "mpeg4", "ref.m4v"}};
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            const auto reference = Testing::decodeWithCli(s_dir->path(row.file), kWidth, kHeight);
            ASSERT_EQ(reference.size(), 12u);
            VideoDecoder decoder;
            decoder.setUseHardwareAcceleration(false);
            Testing::ImageCollector images(decoder);
            ASSERT_TRUE(decoder.start());
            for (size_t i = 0; i < 12; ++i)
                decoder.feedByteBuffer(Testing::frameMessage(row.codec, static_cast<int>(i), kWidth, kHeight, packet(row.name, i)));
            ASSERT_TRUE(images.waitFor(12));
            decoder.stop();
            const auto decoded = images.images();
            for (size_t i = 0; i < 12; ++i)
                EXPECT_LE(Testing::meanAbsoluteDifference(Testing::ImageCollector::pixels(decoded[i]),
                                                          reference[i].data(), reference[i].size()),
                          2.0)
                    << i;
        }
    }

    // Our encoder into our decoder. AV1 runs with the hardware wish on, as the remote video stream sets it:
    // before the fix the wish chose FFmpeg's "av1", which decodes nothing without a device, so no AV1 picture
    // was ever shown; now the software AV1 decoder takes over when no device is attached.
    TEST_F(VideoDecoderTest, OurEncoderIntoOurDecoder)
    {
        const struct
        {
            VideoEncoder::Codec codec;
            int channels;
            const char* decoderName;
        } rows[] = {{VideoEncoder::AV1_AOM, 3, "libaom-av1"},
                    {VideoEncoder::AV1_AOM, 4, "libaom-av1"},
                    {VideoEncoder::MPEG4, 3, "mpeg4"},
                    {VideoEncoder::MPEG4, 4, "mpeg4"}};
        for (const auto& row : rows)
        {
            SCOPED_TRACE(std::string(row.decoderName) + " " + std::to_string(row.channels));
            LogCapture capture;
            VideoDecoder decoder;
            Testing::ImageCollector images(decoder);
            ASSERT_TRUE(decoder.start());
            VideoEncoder encoder([&decoder](std::unique_ptr<ByteBuffer> message, bool) {
                decoder.feedByteBuffer(std::move(message));
            });
            ASSERT_TRUE(encoder.start(row.codec, 30, VideoEncoder::HighQuality));
            constexpr int kFrames = 10;
            for (int i = 0; i < kFrames; ++i)
            {
                encoder.feedFrame(Testing::makeFrame(kWidth, kHeight, row.channels, 500 + i));
                ASSERT_TRUE(images.waitFor(static_cast<size_t>(i) + 1));
            }
            encoder.stop();
            decoder.stop();
            const auto decoded = images.images();
            for (int i = 0; i < kFrames; ++i)
            {
                const uint8_t* pixels = Testing::ImageCollector::pixels(decoded[static_cast<size_t>(i)]);
                EXPECT_EQ(Testing::readCounter(pixels, kWidth, 3), 500 + i);
                const auto source = Testing::rgbOf(*Testing::makeFrame(kWidth, kHeight, row.channels, 500 + i));
                EXPECT_GE(Testing::psnr(source.data(), pixels, source.size()), 30.0) << i;
            }
            EXPECT_EQ(capture.count(2, kCategory, configuring(320, 240, row.decoderName)), 1);
            if (row.codec == VideoEncoder::AV1_AOM)
            {
                EXPECT_GE(capture.count(3, kCategory, kNoDevice), 1);
            }
        }
    }

    // Before the fix, a packet that came after a failed opening, with the same codec id, was handed to a
    // missing decoder context: a crash. Now it is dropped, and a packet of another id opens again.
    TEST_F(VideoDecoderTest, PacketsWithoutAnOpenDecoderAreDropped)
    {
        LogCapture capture;
        VideoDecoderTesting::overrideDecoderName(5, "no-such-decoder");
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        ASSERT_TRUE(decoder.start());
        decoder.feedByteBuffer(Testing::frameMessage(5, 0, kWidth, kHeight, packet("mpeg4", 0)));
        decoder.feedByteBuffer(Testing::frameMessage(5, 1, kWidth, kHeight, packet("mpeg4", 1)));
        decoder.feedByteBuffer(Testing::frameMessage(6, 0, kWidth, kHeight, packet("mpeg4", 0)));
        decoder.feedByteBuffer(Testing::frameMessage(6, 1, kWidth, kHeight, packet("mpeg4", 1)));
        const bool decoded = images.waitFor(2);
        decoder.stop();
        VideoDecoderTesting::overrideDecoderName(5, std::nullopt);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(images.count(), 2u);
        EXPECT_EQ(capture.count(1, kCategory, "no open VideoDecoder, packet dropped"), 1);
        EXPECT_EQ(capture.count(4, kCategory, "Invalid VideoDecoder, aborting"), 1);
        EXPECT_EQ(capture.count(2, kCategory, configuring(-1, -1, "mpeg4")), 1);
        // Dropped packets count nowhere: ids 0, 1 of the mpeg4 stream follow the start without a gap.
        EXPECT_EQ(capture.countContaining("Gap in frame ids"), 0);
    }

    // A message whose header does not fit is dropped before statistics and the id check.
    TEST_F(VideoDecoderTest, InvalidMessagesAreDropped)
    {
        LogCapture capture;
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        ASSERT_TRUE(decoder.start());
        auto tooShort = std::make_unique<ByteBuffer>(27);
        std::memset(tooShort->data(), 0, 27);
        decoder.feedByteBuffer(std::move(tooShort));
        auto overlong = Testing::frameMessage(6, 7, kWidth, kHeight, {1, 2, 3});
        overlong->data()[24] = 4;  // payload size 4 with 3 bytes after the header
        decoder.feedByteBuffer(std::move(overlong));
        decoder.feedByteBuffer(Testing::frameMessage(6, 0, kWidth, kHeight, packet("mpeg4", 0)));
        ASSERT_TRUE(images.waitFor(1));
        decoder.stop();
        EXPECT_EQ(capture.count(4, kCategory, "invalid video packet of 27 bytes, dropped"), 1);
        EXPECT_EQ(capture.count(4, kCategory, "invalid video packet of 31 bytes, dropped"), 1);
        EXPECT_EQ(capture.countContaining("Gap in frame ids"), 0);
    }

    // Whether each packet of the reference streams starts a picture of its own: the streams force key frames
    // at 0 and 1 only. Damaged payloads are no key frames and are read within their bounds.
    TEST_F(VideoDecoderTest, KeyFramesAreFoundInEachCodec)
    {
        const struct
        {
            const char* parser;
            int codec;
        } rows[] = {{"h264", 2}, {"h264", 3}, {"hevc", 0}, {"hevc", 1}, {"hevc", 77}, {"mpeg4", 6}};
        for (const auto& row : rows)
            for (size_t i = 0; i < 12; ++i)
            {
                const std::vector<uint8_t>& p = packet(row.parser, i);
                EXPECT_EQ(isKeyFramePayload(row.codec, p.data(), p.size()), i < 2) << row.parser << " " << i;
                // Cut inside the first start code: nothing to decide on.
                EXPECT_FALSE(isKeyFramePayload(row.codec, p.data(), std::min<size_t>(p.size(), 3)));
            }
        const std::vector<uint8_t> hostile[] = {
            {},
            {0, 0, 1},
            {0, 0, 0, 0, 0, 0, 0},
            {0, 0, 1, 0xB6},                // a VOP start code without its coding type
            {0x12, 0x80, 0x80, 0x80, 0x80},  // an AV1 OBU whose size never ends
            {0x12, 0x00, 0x32, 0x7F},        // a temporal delimiter, then a frame OBU longer than the data
        };
        for (const auto& bytes : hostile)
            for (int codec : {0, 2, 4, 6})
                EXPECT_FALSE(isKeyFramePayload(codec, bytes.data(), bytes.size())) << codec;
        const std::vector<uint8_t> av1SequenceHeader = {0x12, 0x00, 0x0A, 0x01, 0x00};
        EXPECT_TRUE(isKeyFramePayload(4, av1SequenceHeader.data(), av1SequenceHeader.size()));
    }

    // A decoder that falls behind: its one slot is held while a sender goes on. The queue takes what the bound
    // lets in (big messages: its bytes; small ones: its count, since the decode thread took one message in the
    // last second) and then drops every packet up to the next key frame that fits, so that after the hold
    // decoding resumes at a key frame without a single undecodable packet; the drops are counted.
    TEST_F(VideoDecoderTest, AFullQueueDropsUpToTheNextKeyFrame)
    {
        for (const size_t messageBytes : {size_t(256 * 1024), size_t(16 * 1024)})
        {
            SCOPED_TRACE(messageBytes);
            LogCapture capture;
            // Before the decoder: its destruction joins the thread that may be in the slot.
            std::mutex mutex;
            std::condition_variable changed;
            bool held = true;
            int emitted = 0;
            VideoDecoder decoder;
            decoder.setUseHardwareAcceleration(false);
            decoder.signalDecodedImage.connect([&](std::shared_ptr<SharedImage>) {
                std::unique_lock<std::mutex> lock(mutex);
                ++emitted;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return !held; });
            });
            ASSERT_TRUE(decoder.start());

            // Padded messages (the payload size leaves the padding out).
            auto message = [&](int id) {
                // Key frames at ids 0 and 1 of every 12, as the reference's first two packets: a reopening after
                // the first picture needs the second to be one too.
                const int k = id % 12;
                auto m = Testing::frameMessage(6, id, kWidth, kHeight, packet("mpeg4", static_cast<size_t>(k < 2 ? k : 2 + id % 10)));
                auto padded = std::make_unique<ByteBuffer>(std::max(messageBytes, m->size()));
                std::memset(padded->data(), 0, padded->size());
                std::memcpy(padded->data(), m->data(), m->size());
                return padded;
            };
            int id = 0;
            decoder.feedByteBuffer(message(id++));
            {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return emitted == 1; }));
            }
            const size_t fits = std::min(VideoDecoder::kQueueMinMessages,
                                         VideoDecoder::kQueueBytes / (messageBytes + VideoDecoder::kQueueOverheadPerMessage));
            for (; id < 200; ++id)
                decoder.feedByteBuffer(message(id));
            EXPECT_EQ(decoder.droppedPackets(), 200u - 1u - fits);
            EXPECT_EQ(capture.countContaining("dropping packets up to the next key frame"), 1);

            {
                std::lock_guard<std::mutex> lock(mutex);
                held = false;
            }
            changed.notify_all();
            const int expected = 1 + static_cast<int>(fits);
            {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return emitted == expected; }));
            }
            // The sender goes on: packets up to the next key frame (id 204) are dropped, then decoding resumes.
            for (; id < 216; ++id)
                decoder.feedByteBuffer(message(id));
            {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return emitted == expected + 12; }));
            }
            decoder.stop();
            EXPECT_EQ(decoder.droppedPackets(), 200u - 1u - fits + 4u);
            const std::string gap = "Gap in frame ids: " + std::to_string(fits) + " -> 204";
            EXPECT_EQ(capture.count(4, kCategory, gap), 1) << gap;
            EXPECT_EQ(capture.countContaining("Gap in frame ids"), 1);
            EXPECT_EQ(capture.countContaining("undecodable"), 0);
            EXPECT_EQ(capture.countContaining("failed on"), 0);
            EXPECT_EQ(capture.count(2, kCategory, "Decoding resumes at a key frame (" +
                                                      std::to_string(200 - 1 - fits + 4) + " packets dropped so far)"),
                      1);
        }
    }

    // Floods of what cannot be decoded, and of gaps: each kind is logged as itself at first and then at most
    // once a second with the count of the others since, which adds up to what was fed.
    TEST_F(VideoDecoderTest, UndecodablePacketsAndGapsAreLoggedOnceASecondWithACount)
    {
        const struct
        {
            const char* name;
            std::function<std::unique_ptr<ByteBuffer>(int)> make;
            const char* first;
            const char* what;
        } rows[] = {
            {"one byte", [](int i) {
                 auto m = std::make_unique<ByteBuffer>(1);
                 m->data()[0] = static_cast<uint8_t>(i);
                 return m;
             },
             "invalid video packet of 1 bytes, dropped", "undecodable video packets"},
            // No zero byte, so no start code: nothing the H.264 decoder could take for a picture.
            {"garbage payloads, ids in order", [](int i) {
                 std::vector<uint8_t> garbage(200);
                 for (size_t b = 0; b < garbage.size(); ++b)
                     garbage[b] = static_cast<uint8_t>(0x80 | ((b * 7919u + static_cast<size_t>(i) * 104729u) >> 3));
                 return Testing::frameMessage(2, i, kWidth, kHeight, garbage);
             },
             nullptr, "undecodable video packets"},
            {"pictures, every id a gap", [](int i) {
                 return Testing::frameMessage(6, i * 2 + 1, kWidth, kHeight, packet("mpeg4", 0));
             },
             "Gap in frame ids: -1 -> 1", "gaps in frame ids"},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            const Testing::LogLineBound lineBound;
            LogCapture capture;
            VideoDecoder decoder;
            decoder.setUseHardwareAcceleration(false);
            ASSERT_TRUE(decoder.start());
            const int fed = 2000;
            for (int i = 0; i < fed; ++i)
                decoder.feedByteBuffer(row.make(i));
            ASSERT_TRUE(VideoDecoderTestAccess::awaitIdle(decoder, std::chrono::seconds(60)));
            decoder.stop();
            Log::flushHeld();

            size_t lines = 0;
            uint64_t counted = 0;
            std::string firstLine;
            const bool gaps = std::string(row.what) == "gaps in frame ids";
            const std::vector<Log::Record> records = capture.records();
            const size_t bound = lineBound.perKey();
            for (const Log::Record& record : records)
            {
                if (record.category != kCategory || record.level < 3 ||
                    record.message.find("dropping packets up to") != std::string::npos)
                    continue;
                const bool gapLine = record.message.find("Gap in frame ids") != std::string::npos;
                ASSERT_EQ(gapLine, gaps) << record.message;
                if (firstLine.empty())
                    firstLine = record.message;
                ++lines;
                counted += record.count;
            }
            // A count stands for every line its source held back, of any kind: once packets were dropped, the
            // drop and resume notices may be among those a gap's or a bad packet's count stands for, so no event
            // may be missing, and only a decoder that kept up is held to the exact tally.
            uint64_t countedAll = 0;
            for (const Log::Record& record : records)
                countedAll += record.category == kCategory ? record.count : 0;
            if (decoder.droppedPackets() == 0)
            {
                EXPECT_EQ(counted, static_cast<uint64_t>(fed));
            }
            else
            {
                EXPECT_GE(countedAll + decoder.droppedPackets(), static_cast<uint64_t>(fed));
            }
            EXPECT_GE(lines, 1u);
            // Within what the log's repeat limit lets one kind write in the time the decoder took.
            EXPECT_LE(lines, bound);
            if (row.first)
            {
                EXPECT_EQ(firstLine, row.first);
            }
        }
    }

    TEST(VideoDecoderResultTest, FFmpegResultMessages)
    {
        EXPECT_EQ(FFmpegResultMessage(AVERROR(EAGAIN)), "output is not available");
        EXPECT_EQ(FFmpegResultMessage(AVERROR(EINVAL)), " codec not opened, or it is an encoder > ");
        EXPECT_EQ(FFmpegResultMessage(AVERROR_EOF),
                  "the VideoDecoder has been fully flushed, and there will be no more output frames ");
        EXPECT_EQ(FFmpegResultMessage(-1094995529), "unknown result, code: -1094995529");
        EXPECT_EQ(FFmpegResultMessage(0), "unknown result, code: 0");
    }

    // About 30 packets a second for one window, then silence: the estimates follow, window by window.
    TEST_F(VideoDecoderTest, EstimatesFollowTheStream)
    {
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        ASSERT_TRUE(decoder.start());
        const uint64_t messageBytes = 28 + packet("mpeg4", 0).size();
        const auto begin = std::chrono::steady_clock::now();
        int fed = 0;
        // Paced on an absolute schedule (30 per second) until the first window reports, at most 4.5 s.
        while (decoder.estimatedFPS() == 0.0 && std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(4500))
        {
            decoder.feedByteBuffer(Testing::frameMessage(6, fed, kWidth, kHeight, packet("mpeg4", 0)));
            ++fed;
            std::this_thread::sleep_until(begin + fed * std::chrono::microseconds(33333));
        }
        const double fps = decoder.estimatedFPS();
        const uint64_t bytes = decoder.estimatedBytesPerSeconds();
        EXPECT_NEAR(fps, 30.0, 6.0);
        EXPECT_NEAR(static_cast<double>(bytes), 30.0 * static_cast<double>(messageBytes), 6.0 * messageBytes);
        // Silence: within two windows both estimates fall to 0.
        const auto silence = std::chrono::steady_clock::now();
        while (decoder.estimatedFPS() != 0.0 && std::chrono::steady_clock::now() - silence < std::chrono::seconds(8))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(decoder.estimatedFPS(), 0.0);
        EXPECT_EQ(decoder.estimatedBytesPerSeconds(), 0u);
        decoder.stop();
    }
}
