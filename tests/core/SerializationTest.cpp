/*
 * Checks the byte layout that the serializer writes and how the reader treats good, damaged and
 * foreign-version buffers. Most tests start from one good two-item buffer, overwrite a single
 * eight-byte header field at a fixed offset, read the result back and compare both the returned
 * list and the captured log lines. The header is 48 bytes, six little-endian 64-bit fields, and
 * the payload follows directly. Version warnings depend on state that lasts for the whole process,
 * so a test that expects one needs a major and minor pair that nothing else has read before it.
 */
#include "Stream/core/Serialization.h"

#include "Host/core/Framework.h"
#include "Host/core/LogCapture.h"
#include "Host/file/VeltranoFile.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Host/testing/TestPaths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // The log category of the reading side. ReadTable filters records by it, and the version
        // tests count warnings under it.
        const std::string kReadCategory = "Serialization::dataFromByteBuffer";

        // Owns the two objects that are written. list() hands out the addresses of the members, so
        // the struct must outlive any use of the list.
        struct Items
        {
            Mesh mesh{"first item"};
            PointCloud cloud{"second item"};
            DataList list() { return {&mesh, &cloud}; }
        };

        // The mesh gets one vertex and the cloud stays empty. A failed write is reported with
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a buffer.
        ByteBuffer serializeTwo()
        {
            Items items;
            items.mesh.addVertex({1.0, 2.0, 3.0});
            auto buffer = Serialization::dataToByteBuffer(items.list());
            EXPECT_TRUE(buffer.has_value());
            return buffer ? std::move(*buffer) : ByteBuffer();
        }

        // The test's own little-endian field access, byte by byte.
        uint64_t field(const ByteBuffer& buffer, size_t offset)
        {
            uint64_t value = 0;
            // The widening to 64 bits has to come before the shift: a byte would otherwise be
            // promoted to int, and shifts of 32 and more would be undefined. Bytes 2C 01 followed
            // by six zeros give 44 + (1 << 8) = 300.
            for (size_t i = 0; i < 8; ++i)
                value |= uint64_t(buffer.data()[offset + i]) << (8 * i);
            return value;
        }

        // Needs eight bytes from the offset on inside the buffer. Only the low byte of each
        // shifted value is kept, so 200 is stored as C8 and seven zeros.
        void setField(ByteBuffer& buffer, size_t offset, uint64_t value)
        {
            for (size_t i = 0; i < 8; ++i)
                buffer.data()[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }

        // The payload still comes from the running library; only the three version fields at
        // offsets 8, 16 and 24 claim another origin. That is why such buffers can be expected to
        // read back completely.
        ByteBuffer withVersion(int64_t major, int64_t minor, int64_t patch)
        {
            ByteBuffer buffer = serializeTwo();
            setField(buffer, 8, static_cast<uint64_t>(major));
            setField(buffer, 16, static_cast<uint64_t>(minor));
            setField(buffer, 24, static_cast<uint64_t>(patch));
            return buffer;
        }

        // Rebuilds the whole warning, including the running version, so that counting it tells
        // apart buffers that differ in a single version number.
        std::string versionWarning(const std::string& written)
        {
            return "SDK versions do not match: Serialization with SDK version " + written +
                   " might not be compatible with the deserialization with this SDK version " +
                   Framework::version().toString() + ". Deserialization might fail due to mismatching protocols.";
        }
    } // namespace

    // Writes the same items twice, once through VeltranoFile and once through the serializer, and
    // expects the second result to be the first with 48 bytes in front. Both writes must see
    // identical items for the byte comparison to hold.
    TEST(SerializationTest, HeaderFieldsByteByByte)
    {
        const Utils::Version version = Framework::version();
        Items items;
        items.mesh.addVertex({1.0, 2.0, 3.0});
        std::vector<uint8_t> payload;
        ASSERT_TRUE(VeltranoFile(payload).save(items.list()));

        LogCapture log;
        const auto buffer = Serialization::dataToByteBuffer(items.list());
        ASSERT_TRUE(buffer.has_value());
        ASSERT_EQ(buffer->size(), payload.size() + 48);
        // Spelled out as bytes so that the check depends neither on the host's byte order nor on
        // field(). The order is a zero field, major, minor, patch, item count 2 and payload size.
        // Each version number is given one byte, so it must stay below 256, and the payload size
        // is given four.
        const std::vector<uint8_t> expectedHeader = {
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            uint8_t(version.major),
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            uint8_t(version.minor),
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            uint8_t(version.patch),
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            2,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            uint8_t(payload.size()),
            uint8_t(payload.size() >> 8),
            uint8_t(payload.size() >> 16),
            uint8_t(payload.size() >> 24),
            0,
            0,
            0,
            0,
        };
        EXPECT_EQ(std::vector<uint8_t>(buffer->data(), buffer->data() + 48), expectedHeader);
        EXPECT_EQ(std::vector<uint8_t>(buffer->data() + 48, buffer->data() + buffer->size()), payload);

        // Read back at an odd address: the header must not be read with aligned loads.
        std::vector<uint8_t> shifted(buffer->size() + 1);
        // The vector's storage starts at an aligned address, so beginning one byte later puts each
        // 64-bit field at an odd one.
        std::copy(buffer->data(), buffer->data() + buffer->size(), shifted.begin() + 1);
        const auto items2 = Serialization::dataFromByteBuffer(ByteBufferView(shifted.data() + 1, buffer->size()));
        ASSERT_TRUE(items2.has_value());
        ASSERT_EQ(items2->size(), 2u);
        EXPECT_EQ((*items2)[0]->name(), "first item");
        EXPECT_EQ((*items2)[1]->name(), "second item");
        // The capture began before the write, so this covers both directions: matching versions
        // and complete data log nothing at any level.
        EXPECT_TRUE(log.records().empty());
    }

    // An independent Python reader checks the header of a buffer this library wrote.
    TEST(SerializationTest, PythonStructReaderAgrees)
    {
        const ByteBuffer buffer = serializeTwo();
        // The process id keeps test processes that run at the same time from overwriting each
        // other's file.
        const auto path =
            std::filesystem::temp_directory_path() / ("serialization-" + std::to_string(::getpid()) + ".bin");
        {
            // The inner scope closes the stream, which flushes it, before the reader process opens
            // the file.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
        }
        const std::string reader = Testing::sourcePath("tests/core/serialization_header.py");
        // Standard error is folded into the pipe, so the text of a Python failure ends up in the
        // message of the final check.
        const std::string command = std::string(VELTRANO_PYTHON) + " '" + reader + "' '" + path.string() +
                                    "' --version " + Framework::version().toString() + " --count 2 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_TRUE(pipe) << command;
        char line[512];
        // Reads until end of file before closing the pipe; closing earlier could kill the reader
        // while it is still writing.
        while (std::fgets(line, sizeof line, pipe))
            output += line;
        // This is the wait status of the child, which is 0 only if it exited normally with code 0.
        const int status = ::pclose(pipe);
        std::filesystem::remove(path);
        EXPECT_EQ(status, 0) << output;
    }

    // The reading checks: sizes, counts and a damaged payload. Each row mutates a good two-item buffer.
    TEST(SerializationTest, ReadTable)
    {
        const ByteBuffer good = serializeTwo();
        const size_t size = good.size();
        const std::string sizeText = std::to_string(size);
        // An empty list and an empty optional are different answers: input rejected by the size
        // checks yields the list, while a payload that cannot be read yields no value.
        enum class Outcome
        {
            Items,     // an optional holding `items` items
            EmptyList, // an optional holding an empty list
            Nothing,   // an empty optional
        };
        struct Row
        {
            const char* name;
            // A function rather than a finished buffer, so each row builds its input only when its
            // turn comes.
            std::function<ByteBuffer()> make;
            Outcome outcome;
            // Compared only for Outcome::Items; the other outcomes leave it at 0.
            size_t items;
            std::vector<std::string> errors; // the level-4 lines of the category, in order
        };
        auto copyOf = [&](size_t bytes) { return ByteBuffer::copyFrom(good.data(), bytes); };
        auto patched = [&](size_t offset, uint64_t value)
        {
            // The offset and value are captured by copy because they are parameters that are gone
            // once patched returns. The good buffer outlives all rows and can be captured by
            // reference.
            return [&, offset, value]
            {
                ByteBuffer b = good;
                setField(b, offset, value);
                return b;
            };
        };
        // The received size must equal 48 plus the length at offset 40. Announcing size - 49
        // therefore makes the expected total size - 1. The two huge lengths give 2^64 + 47 and
        // 2^64, which do not fit in 64 bits, yet the message must show them in full. The count at
        // offset 32 is only compared with what was read: too large a count still returns the two
        // items plus an error, and all bits set is printed as -1.
        const std::vector<Row> rows = {
            {"no bytes",
             [&] { return ByteBuffer(); },
             Outcome::EmptyList,
             0,
             {"Failed to deserialize any data. Buffer does not contain any valid data."}},
            {"header alone",
             [&] { return copyOf(48); },
             Outcome::EmptyList,
             0,
             {"Failed to deserialize any data. Buffer does not contain any valid data."}},
            {"one byte short",
             [&] { return copyOf(size - 1); },
             Outcome::EmptyList,
             0,
             {"Input buffer is incomplete. Received " + std::to_string(size - 1) + " bytes, should be " + sizeText +
              " bytes."}},
            {"one byte more than announced",
             patched(40, size - 49),
             Outcome::EmptyList,
             0,
             {"Input buffer is incomplete. Received " + sizeText + " bytes, should be " + std::to_string(size - 1) +
              " bytes."}},
            {"length 2^64-1 shown without wrap-around",
             patched(40, UINT64_MAX),
             Outcome::EmptyList,
             0,
             {"Input buffer is incomplete. Received " + sizeText + " bytes, should be 18446744073709551663 bytes."}},
            {"length 2^64-48 would wrap to 0",
             patched(40, UINT64_MAX - 47),
             Outcome::EmptyList,
             0,
             {"Input buffer is incomplete. Received " + sizeText + " bytes, should be 18446744073709551616 bytes."}},
            {"count 3 for 2 items",
             patched(32, 3),
             Outcome::Items,
             2,
             {"Failed to deserialize all data. Deserialized 2 out of 3 data instances."}},
            {"count -1",
             patched(32, UINT64_MAX),
             Outcome::Items,
             2,
             {"Failed to deserialize all data. Deserialized 2 out of -1 data instances."}},
            {"huge count sizes nothing",
             patched(32, 1ull << 62),
             Outcome::Items,
             2,
             {"Failed to deserialize all data. Deserialized 2 out of 4611686018427387904 data instances."}},
            {"reserved field is ignored", patched(0, 0xDEADBEEF), Outcome::Items, 2, {}},
            {"patch version alone differs", patched(24, 77), Outcome::Items, 2, {}},
            {"payload damaged",
             [&]
             {
                 ByteBuffer b = good;
                 // Flipping all bits guarantees a changed byte. The length still matches, so the
                 // buffer passes the size check and fails only when the payload is read.
                 b.data()[48] ^= 0xFF;
                 return b;
             },
             Outcome::Nothing,
             0,
             {"Failed to deserialize all data. Deserialized 0 out of 2 data instances."}},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            const ByteBuffer input = row.make();
            // Starts after the input is built, so only the reader's records are captured, and anew
            // for each row.
            LogCapture log;
            const auto result = Serialization::dataFromByteBuffer(input);
            switch (row.outcome)
            {
            case Outcome::Items:
                ASSERT_TRUE(result.has_value());
                EXPECT_EQ(result->size(), row.items);
                break;
            case Outcome::EmptyList:
                ASSERT_TRUE(result.has_value());
                EXPECT_TRUE(result->empty());
                break;
            case Outcome::Nothing:
                EXPECT_FALSE(result.has_value());
                break;
            }
            std::vector<std::string> errors;
            for (const auto& record : log.records())
            {
                // No row may warn, and that includes the one whose patch number differs. Errors
                // from other categories are tolerated and simply not compared.
                EXPECT_NE(record.level, 3) << "unexpected warning: " << record.message;
                if (record.category == kReadCategory)
                {
                    EXPECT_EQ(record.level, 4);
                    errors.push_back(record.message);
                }
            }
            // Comparing whole vectors checks the number and order of the lines too; a row with an
            // empty list demands silence.
            EXPECT_EQ(errors, row.errors);
        }
    }

    // An empty list is valid data: it is written with count 0 and read back as an empty list, not
    // as an empty optional.
    TEST(SerializationTest, EmptyListAndUnwritableItems)
    {
        LogCapture log;
        const auto empty = Serialization::dataToByteBuffer(DataList());
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(field(*empty, 32), 0u);
        const auto none = Serialization::dataFromByteBuffer(*empty);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
        // Has to stand before the null item below, which logs an error into the same capture.
        EXPECT_TRUE(log.recordsAtLeast(3).empty());

        Mesh mesh("kept");
        // One null entry fails the whole write; no buffer holding just the valid mesh is returned.
        EXPECT_FALSE(Serialization::dataToByteBuffer(DataList{&mesh, nullptr}).has_value());
        EXPECT_EQ(log.count(4, "Serialization::dataToByteBuffer", "Failed to serialize all data"), 1);
    }

    // Minor versions 100 and 101 and major 3 are used by no other test of this program.
    TEST(SerializationTest, VersionWarningOncePerPair)
    {
        const Utils::Version running = Framework::version();
        LogCapture log;
        // This buffer and the next differ only in the patch number, so they count as the same
        // pair.
        const ByteBuffer first = withVersion(running.major, 100, 2);
        const ByteBuffer second = withVersion(running.major, 100, 9);
        const ByteBuffer third = withVersion(running.major, 101, 0);
        // Relies on the running major not being 3, since an equal major and minor would give no
        // warning.
        const ByteBuffer otherMajor = withVersion(3, running.minor, 0);
        // Six reads, three warnings. The first read reports pair 100, the next two are silent,
        // then 101 and major 3 report once each, and the repeat of 101 is silent. The order
        // matters: reading the second buffer first would put patch 9 in the message instead of 2.
        for (const ByteBuffer* buffer : {&first, &second, &first, &third, &otherMajor, &third})
        {
            const auto items = Serialization::dataFromByteBuffer(*buffer);
            ASSERT_TRUE(items.has_value());
            EXPECT_EQ(items->size(), 2u);
        }
        const std::string major = std::to_string(running.major);
        EXPECT_EQ(log.count(3, kReadCategory, versionWarning(major + ".100.2")), 1);
        EXPECT_EQ(log.count(3, kReadCategory, versionWarning(major + ".100.9")), 0);
        EXPECT_EQ(log.count(3, kReadCategory, versionWarning(major + ".101.0")), 1);
        EXPECT_EQ(log.count(3, kReadCategory, versionWarning("3." + std::to_string(running.minor) + ".0")), 1);
        // The total rules out further warnings or errors under another text or category.
        EXPECT_EQ(log.recordsAtLeast(3).size(), 3u);
    }

    // Minors 200 to 202 are used by no other test of this program. Eight threads read them at once; each pair
    // is warned about exactly once.
    TEST(SerializationTest, ConcurrentReadersWarnOncePerPair)
    {
        const Utils::Version running = Framework::version();
        std::vector<ByteBuffer> buffers;
        for (int minor : {200, 201, 202})
            buffers.push_back(withVersion(running.major, minor, 0));

        LogCapture log;
        std::promise<void> go;
        // A shared future lets all eight threads wait for the one promise, so their first reads
        // overlap as far as possible.
        std::shared_future<void> start = go.get_future().share();
        std::vector<std::future<size_t>> readers;
        for (int t = 0; t < 8; ++t)
            readers.push_back(std::async(std::launch::async,
                                         [&, t]
                                         {
                                             // Each thread reads all three buffers, starting at a
                                             // different one: thread 1 takes 1, 2, 0. That makes 3
                                             // x 2 = 6 items per thread and eight reads of each
                                             // pair, of which one may warn.
                                             start.wait();
                                             size_t items = 0;
                                             for (int round = 0; round < 3; ++round)
                                                 if (auto list =
                                                         Serialization::dataFromByteBuffer(buffers[(t + round) % 3]))
                                                     items += list->size();
                                             return items;
                                         }));
        go.set_value();
        for (auto& reader : readers)
        {
            // Checked before get, which would block without a limit. The async launch policy
            // matters here, as a deferred task would never report ready.
            ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(reader.get(), 6u);
        }
        const std::string major = std::to_string(running.major);
        for (int minor : {200, 201, 202})
            EXPECT_EQ(log.count(3, kReadCategory, versionWarning(major + "." + std::to_string(minor) + ".0")), 1)
                << "minor " << minor;
    }
} // namespace Veltrano
