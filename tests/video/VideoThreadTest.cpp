// Encoder and decoder under concurrent use: producers racing the controlling thread's start, restart and
// stop, and destruction while the threads run. Run under ThreadSanitizer and AddressSanitizer.
#include "Stream/video/VideoDecoder.h"
#include "Stream/video/VideoEncoder.h"

#include "DecoderTestSupport.h"
#include "EncoderTestSupport.h"
#include "VideoTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Veltrano
{
    namespace
    {
        // Every byte gets the same value, so the picture is one flat shade and carries no readable
        // counter. The value is cut to eight bits, which leaves the 0 to 200 range used here
        // unchanged.
        std::unique_ptr<MemImage> smallFrame(int value, int channels = 3)
        {
            auto image = std::make_unique<TypedImage<unsigned char>>(64, 48, 1, channels);
            std::fill(image->pointer(), image->pointer() + 64 * 48 * channels, static_cast<unsigned char>(value));
            return image;
        }

        // A few mpeg4 messages from our own encoder, to feed the decoder with.
        std::vector<std::vector<uint8_t>> mpeg4Messages(int count)
        {
            // Declared before the encoder, so it is destroyed after it and outlives the callback
            // handed over on the next line.
            Testing::PacketCollector collector;
            VideoEncoder encoder(collector.callback());
            encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency);
            for (int i = 0; i < count; ++i)
            {
                encoder.feedFrame(smallFrame(i * 20));
                // Waiting for packet i + 1 before feeding the next frame keeps one frame in
                // flight, so messages match frames one to one. On a timeout the loop ends early
                // and the result is shorter than `count`, which is why the callers assert its
                // size.
                if (!collector.waitFor(static_cast<size_t>(i) + 1))
                    break;
            }
            encoder.stop();
            std::vector<std::vector<uint8_t>> messages;
            for (const auto& p : collector.packets())
            {
                // A message is the serialised header followed directly by the payload, so the
                // payload starts at offset kSize.
                std::vector<uint8_t> bytes(VideoPacketHeader::kSize + p.payload.size());
                p.header.write(bytes.data());
                std::copy(p.payload.begin(), p.payload.end(), bytes.begin() + VideoPacketHeader::kSize);
                messages.push_back(std::move(bytes));
            }
            return messages;
        }

        // Builds a new buffer per call because the decoder is handed ownership of each one, while
        // the tests feed the same messages repeatedly.
        std::unique_ptr<ByteBuffer> toBuffer(const std::vector<uint8_t>& bytes)
        {
            return std::make_unique<ByteBuffer>(ByteBuffer::copyFrom(bytes.data(), bytes.size()));
        }
    }

    // Four producers feed while the controlling thread starts, restarts and stops. Within every run the frame
    // ids count up from 0, and a packet with id 0 is exactly one made right after a reinitialisation.
    TEST(VideoThreadTest, FeedFrameRacesStartRestartAndStop)
    {
        // In place before the encoder exists, so the count at the end covers all the runs.
        LogCapture capture(3);
        Testing::PacketCollector collector;
        VideoEncoder encoder(collector.callback());
        std::atomic<bool> done{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&encoder, &done, p] {
                // Each producer ends after 400 frames or once `done` is set, whichever comes
                // first.
                for (int i = 0; i < 400 && !done.load(); ++i)
                {
                    // Odd producers send four channels and even ones three, so the input format
                    // can change from one frame to the next while the encoder is being restarted.
                    encoder.feedFrame(smallFrame(i % 200, p % 2 ? 4 : 3));
                    if (i % 8 == 0)
                        std::this_thread::yield();
                    (void)encoder.lastImageProcessed();
                }
            });
        for (int run = 0; run < 15; ++run)
        {
            ASSERT_TRUE(encoder.start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency));
            // One frame is fed between two restarts, so a restart can meet queued work from this
            // thread as well as from the producers.
            encoder.restartEncoder();
            encoder.feedFrame(smallFrame(run));
            encoder.restartEncoder();
            EXPECT_TRUE(encoder.stop());
        }
        // The producers go on feeding a stopped encoder until they see this flag. They are joined
        // before the packets are read.
        done = true;
        for (auto& t : producers)
            t.join();

        const auto packets = collector.packets();
        for (size_t i = 0; i < packets.size(); ++i)
        {
            SCOPED_TRACE(i);
            // Checked in both directions: an id of 0 without a reinitialisation fails, and so does
            // a reinitialisation with any other id.
            EXPECT_EQ(packets[i].header.frameId == 0, packets[i].reinitialised);
            // Ids 0, 1, 2, 0, 1 pass, while 0, 2 fails. The first packet has no predecessor to
            // compare with.
            if (i > 0 && packets[i].header.frameId != 0)
            {
                EXPECT_EQ(packets[i].header.frameId, packets[i - 1].header.frameId + 1);
            }
        }
        EXPECT_EQ(capture.count(4, "Stream.VideoEncoder", "Invalid VideoEncoder, aborting"), 0);
    }

    // One feeder cycles through prepared messages and reads the decoder's statistics while this
    // thread starts, restarts and stops it.
    TEST(VideoThreadTest, FeedByteBufferRacesStopAndStart)
    {
        const auto messages = mpeg4Messages(6);
        ASSERT_EQ(messages.size(), 6u);
        VideoDecoder decoder;
        decoder.setUseHardwareAcceleration(false);
        Testing::ImageCollector images(decoder);
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            for (int i = 0; i < 3000 && !done.load(); ++i)
            {
                // With six messages, i = 7 feeds messages[1]. The stream therefore jumps back to
                // its first packet again and again, and may reach the decoder at any point of a
                // run.
                decoder.feedByteBuffer(toBuffer(messages[static_cast<size_t>(i) % messages.size()]));
                (void)decoder.estimatedFPS();
                (void)decoder.detectedImageSize();
                (void)decoder.hardwareAccelerationUsed();
            }
        });
        for (int run = 0; run < 20; ++run)
        {
            ASSERT_TRUE(decoder.start());
            decoder.restartDecoder();
            EXPECT_TRUE(decoder.stop());
        }
        // The feeder must be gone before the last run, so that the image awaited there can only
        // come from the message fed there.
        done = true;
        feeder.join();
        // Still usable: one more run decodes a key frame.
        ASSERT_TRUE(decoder.start());
        // Images from the racing runs are already counted, so the wait asks for one more than
        // this.
        const size_t before = images.count();
        // The first packet of a freshly started encoder, which decodes without any earlier one.
        decoder.feedByteBuffer(toBuffer(messages[0]));
        EXPECT_TRUE(images.waitFor(before + 1));
        decoder.stop();
    }

    // Destroying either object while its threads run (and while work is queued) joins cleanly.
    TEST(VideoThreadTest, DestructionWithThreadsRunning)
    {
        const auto messages = mpeg4Messages(4);
        ASSERT_EQ(messages.size(), 4u);
        for (int round = 0; round < 5; ++round)
        {
            auto decoder = std::make_unique<VideoDecoder>();
            decoder->setUseHardwareAcceleration(false);
            Testing::ImageCollector images(*decoder);
            ASSERT_TRUE(decoder->start());
            // Only the first image is awaited below, so many of these 40 messages can still be
            // queued when the decoder is destroyed.
            for (int i = 0; i < 40; ++i)
                decoder->feedByteBuffer(toBuffer(messages[static_cast<size_t>(i) % messages.size()]));
            ASSERT_TRUE(images.waitFor(1));

            Testing::PacketCollector collector;
            auto encoder = std::make_unique<VideoEncoder>(collector.callback());
            ASSERT_TRUE(encoder->start(VideoEncoder::MPEG4, 30, VideoEncoder::LowLatency));
            encoder->feedFrame(smallFrame(round));
            ASSERT_TRUE(collector.waitFor(1));
            // The first packet has shown that the encoder is running. This second frame is not
            // awaited, so the destruction on the next line can meet it still pending.
            encoder->feedFrame(smallFrame(round + 1));
            encoder.reset();
            decoder.reset();
        }
    }
}
