// The 28-byte video packet header: exact bytes, agreement with an independent Python reader, and the
// validity rule a reader applies before it trusts the payload size.
#include "Stream/video/VideoPacketHeader.h"

#include "VideoTestSupport.h"

#include "Host/core/ByteBuffer.h"
#include "Host/testing/TestPaths.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Veltrano
{
    namespace
    {
        // The buffer length comes from payloadBytes alone, not from header.payloadSize, so a
        // caller who wants a consistent message must give both the same value. The payload is a
        // fixed pattern, 1, 8, 15 and so on, cut to a byte: index 37 gives 260, stored as 4. Since
        // 7 is odd, no value repeats within 256 bytes.
        std::vector<uint8_t> message(const VideoPacketHeader& header, size_t payloadBytes)
        {
            std::vector<uint8_t> bytes(VideoPacketHeader::kSize + payloadBytes);
            header.write(bytes.data());
            for (size_t i = 0; i < payloadBytes; ++i)
                bytes[VideoPacketHeader::kSize + i] = static_cast<uint8_t>(i * 7 + 1);
            return bytes;
        }
    }

    TEST(VideoPacketHeaderTest, FullHdExampleIsLittleEndianByteForByte)
    {
        VideoPacketHeader header;
        header.codec = 6;
        header.frameId = 0x01020304;
        header.senderTimeMs = 0x0102030405060708LL;
        header.width = 1280;
        header.height = 720;
        header.payloadSize = 5000;
        const std::vector<uint8_t> bytes = message(header, 5000);
        ASSERT_EQ(bytes.size(), 5028u);
        // The fields start at offsets 0, 4, 8, 16, 20 and 24; only the sender time takes eight
        // bytes. 1280 is 0x0500 and so becomes 00 05 00 00, 720 is 0x02d0, and 5000 is 0x1388.
        const std::vector<uint8_t> expected = {6,    0,    0,    0,    4,    3,    2,    1,    8,    7,
                                               6,    5,    4,    3,    2,    1,    0x00, 0x05, 0x00, 0x00,
                                               0xd0, 0x02, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00};
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 28), expected);

        const auto read = VideoPacketHeader::read(ByteBufferView(bytes.data(), bytes.size()));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->codec, 6);
        EXPECT_EQ(read->frameId, 0x01020304);
        EXPECT_EQ(read->senderTimeMs, 0x0102030405060708LL);
        EXPECT_EQ(read->width, 1280);
        EXPECT_EQ(read->height, 720);
        EXPECT_EQ(read->payloadSize, 5000);
    }

    // Negative values and the extremes of each field, so a sign or width slip in either side shows.
    TEST(VideoPacketHeaderTest, PythonReaderAgreesWithOurWriter)
    {
        struct Row
        {
            VideoPacketHeader header;
            // Must equal header.payloadSize, because message() sizes the buffer from this number.
            size_t payload;
        };
        // The lowest values are written as a subtraction because 2147483648 does not fit an int,
        // nor 9223372036854775808 a long long, before the minus sign applies.
        const std::vector<Row> rows = {
            {{0, 0, 0, 1, 1, 0}, 0},
            {{5, 17, 1733000000123LL, 320, 240, 3}, 3},
            {{-1, -2, -3, -4, -5, 2}, 2},
            {{2147483647, 2147483647, 9223372036854775807LL, 65535, 1, 1}, 1},
            {{-2147483647 - 1, -2147483647 - 1, -9223372036854775807LL - 1, 1920, 1080, 0}, 0},
        };
        Testing::TempDir dir;
        // One run of the script reads all the messages. Paths are appended in row order, so its
        // output lines can be compared with `expected` index by index.
        std::vector<std::string> argv = {VELTRANO_PYTHON, Testing::sourcePath("tests/video/packet_reader.py")};
        std::vector<std::string> expected;
        for (size_t i = 0; i < rows.size(); ++i)
        {
            const std::vector<uint8_t> bytes = message(rows[i].header, rows[i].payload);
            const std::string path = dir.path("message" + std::to_string(i) + ".bin");
            ASSERT_TRUE(Testing::writeFile(path, bytes));
            argv.push_back(path);
            std::ostringstream line;
            const VideoPacketHeader& h = rows[i].header;
            // The line holds the six header fields, the size of the whole message and the payload
            // in hex. The second row gives "5 17 1733000000123 320 240 3 31 01080f".
            line << h.codec << ' ' << h.frameId << ' ' << h.senderTimeMs << ' ' << h.width << ' ' << h.height << ' '
                 << h.payloadSize << ' ' << bytes.size() << ' ';
            static const char hex[] = "0123456789abcdef";
            std::string payloadHex;
            for (size_t k = VideoPacketHeader::kSize; k < bytes.size(); ++k)
            {
                payloadHex += hex[bytes[k] >> 4];
                payloadHex += hex[bytes[k] & 15];
            }
            // A dash stands for an empty payload, so that the line still has its eighth field.
            line << (payloadHex.empty() ? "-" : payloadHex);
            expected.push_back(line.str());
        }
        const Testing::ToolResult result = Testing::runTool(argv);
        // The status can be empty, so it is tested before it is dereferenced.
        ASSERT_TRUE(result.status);
        EXPECT_EQ(*result.status, 0);
        EXPECT_EQ(result.lines, expected);
    }

    // A reader must not trust a payload size that reaches past the message; a smaller one is fine.
    TEST(VideoPacketHeaderTest, InvalidMessagesAreRefused)
    {
        struct Row
        {
            const char* name;
            size_t length;
            int32_t payloadSize;
            bool valid;
        };
        const Row rows[] = {
            {"27 bytes", 27, 0, false},
            {"empty", 0, 0, false},
            {"payload size -1", 40, -1, false},
            {"payload size one past the end", 40, 13, false},
            {"payload size fills the message", 40, 12, true},
            {"trailing bytes after the payload", 40, 4, true},
            {"header alone", 28, 0, true},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            // write() fills all 28 header bytes, so the buffer is never smaller than that, even
            // for the rows of 27 and 0 bytes. The reader is shown only row.length of it below. In
            // a 40-byte message 12 bytes remain after the header, which makes 12 the largest
            // payload size accepted and 13 the first refused.
            std::vector<uint8_t> bytes(std::max<size_t>(row.length, VideoPacketHeader::kSize), 0xab);
            VideoPacketHeader header;
            header.width = 4;
            header.height = 2;
            header.payloadSize = row.payloadSize;
            header.write(bytes.data());
            const auto read = VideoPacketHeader::read(ByteBufferView(bytes.data(), row.length));
            EXPECT_EQ(read.has_value(), row.valid);
            if (read)
            {
                EXPECT_EQ(read->payloadSize, row.payloadSize);
            }
        }
    }
}
