// Loading live image files (.bin) through the native data file: complete and unfinished files, FFV1 frames of
// 1 to 4 channels decoded bit-exactly, and damaged files that give their complete frames or one error line.
#include "Stream/recording/BackgroundImageExporter.h"

#include "tests/core/ImageStreamTestSupport.h"
#include "tests/recording/RecordingTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/file/VeltranoFile.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    std::shared_ptr<SharedImage> noise(int w, int h, int channels, unsigned seed)
    {
        auto mem = std::make_unique<TypedImage<unsigned char>>(w, h, 1, channels);
        std::mt19937 random(seed);
        auto* p = static_cast<uint8_t*>(mem->rawPointer());
        // Smooth rows with some noise: compressible, yet every byte matters.
        for (size_t i = 0; i < mem->storageSize(); ++i)
            p[i] = static_cast<uint8_t>((i / 7) + (random() % 4));
        return std::make_shared<SharedImage>(std::move(mem));
    }

    std::string writeBin(const TempDir& dir, const std::string& name, const std::vector<std::shared_ptr<SharedImage>>& images,
                         bool compress, bool finish = true)
    {
        const std::string path = dir.file(name);
        SharedImageSet set("exported");
        set.add(images.front());
        BackgroundImageExporter e;
        e.initializeFile(&set, path, compress);
        for (size_t i = 0; i < images.size(); ++i)
            e.addImage(images[i], 1.0 + static_cast<double>(i), std::nullopt);
        if (finish)
            e.finalizeFile();
        return path;
    }

    std::vector<uint8_t> bytesOf(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::optional<OwningDataList> load(const std::vector<uint8_t>& b)
    {
        return VeltranoFile::load(ByteBufferView(b.data(), b.size()));
    }

    // Offsets of each section's kind field, and of its payload.
    struct Section
    {
        size_t at;
        size_t payload;
        uint64_t length;
    };
    std::vector<Section> sectionsOf(const std::vector<uint8_t>& b)
    {
        std::vector<Section> out;
        size_t at = 12;
        while (at + 12 <= b.size())
        {
            uint32_t kind = 0;
            uint64_t length = 0;
            std::memcpy(&kind, &b[at], 4);
            std::memcpy(&length, &b[at + 4], 8);
            out.push_back({at, at + 12, length});
            size_t next = at + 12 + length + 4;
            if (kind == 17)
            {
                uint64_t pixels = 0;
                std::memcpy(&pixels, &b[at + 12 + length - 8], 8);
                next += pixels;
            }
            at = next;
        }
        return out;
    }

    void fixCrc(std::vector<uint8_t>& b, const Section& s)
    {
        const uint32_t crc = static_cast<uint32_t>(crc32(0, &b[s.payload], static_cast<uInt>(s.length)));
        std::memcpy(&b[s.payload + s.length], &crc, 4);
    }

    bool samePixels(const SharedImage& a, const SharedImage& b)
    {
        const auto ma = a.sharedMem(), mb = b.sharedMem();
        return ma && mb && ma->descriptor() == mb->descriptor() &&
               std::memcmp(ma->rawPointer(), mb->rawPointer(), ma->storageSize()) == 0;
    }
}

TEST(BinLoadTest, CompleteFilesRawAndFfv1)
{
    TempDir dir("load");
    for (bool compress : {false, true})
        for (int channels = 1; channels <= 4; ++channels)
        {
            SCOPED_TRACE(std::to_string(channels) + (compress ? " channels, FFV1" : " channels, raw"));
            std::vector<std::shared_ptr<SharedImage>> images;
            for (unsigned i = 0; i < 3; ++i)
                images.push_back(noise(640, 480, channels, i + 10 * channels));
            const std::string path = writeBin(dir, "c" + std::to_string(channels) + (compress ? "z" : "r") + ".bin",
                                              images, compress);
            LogCapture log;
            auto loaded = VeltranoFile(path).load();
            ASSERT_TRUE(loaded);
            ASSERT_EQ(loaded->size(), 1u);
            auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(set->name(), "exported");
            ASSERT_EQ(set->size(), 3);
            for (int i = 2; i >= 0; --i)  // the last frame first: each decodes alone
            {
                EXPECT_TRUE(samePixels(*set->get(i), *images[static_cast<size_t>(i)])) << i;
                EXPECT_EQ(set->timestamp(i), 1.0 + i);
            }
            EXPECT_TRUE(log.recordsAtLeast(3).empty());
            if (compress)
            {
                EXPECT_LT(std::filesystem::file_size(path), 3u * 640u * 480u * channels);
            }
        }
}

TEST(BinLoadTest, DamagedFiles)
{
    TempDir dir("damage");
    std::vector<std::shared_ptr<SharedImage>> images;
    for (unsigned i = 0; i < 3; ++i)
        images.push_back(noise(32, 16, 1, i));
    const std::vector<uint8_t> good = bytesOf(writeBin(dir, "good.bin", images, false));
    const std::vector<uint8_t> unfinished = bytesOf(writeBin(dir, "unfinished.bin", images, false, false));
    const auto secs = sectionsOf(good);
    ASSERT_EQ(secs.size(), 5u);  // header, three frames, closing

    struct Row
    {
        std::string name;
        std::vector<uint8_t> bytes;
        int frames;  // -1: rejected with one level-4 line
    };
    std::vector<Row> rows;
    rows.push_back({"complete", good, 3});
    rows.push_back({"no closing section", unfinished, 3});
    {
        std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(secs[3].payload + secs[3].length + 4 + 100));
        rows.push_back({"cut inside the last frame's pixels", b, 2});
    }
    {
        std::vector<uint8_t> b = good;
        b[secs[2].payload + 3] ^= 0x10;
        rows.push_back({"a flipped section byte", b, -1});
    }
    for (uint64_t count : {uint64_t{1} << 20, uint64_t{1} << 42})
    {
        std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(secs[3].at));
        b.insert(b.end(), good.begin() + static_cast<long>(secs[3].at),
                 good.begin() + static_cast<long>(secs[3].payload + secs[3].length + 4));
        Section s = secs[3];
        std::memcpy(&b[s.payload + s.length - 8], &count, 8);
        fixCrc(b, s);
        rows.push_back({"a pixel count past the end: " + std::to_string(count), b, 2});
    }
    {
        std::vector<uint8_t> b = good;
        const uint64_t count = uint64_t{1} << 42;
        std::memcpy(&b[secs[1].payload + secs[1].length - 8], &count, 8);
        fixCrc(b, secs[1]);
        rows.push_back({"a pixel count needing terabytes", b, 0});
    }
    {
        std::vector<uint8_t> b = good;
        const int32_t width = 1 << 20;
        std::memcpy(&b[secs[1].payload + 4 + 8 + 4], &width, 4);  // the width, past index and timestamp
        fixCrc(b, secs[1]);
        rows.push_back({"a width that does not fit the pixel count", b, -1});
    }

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        auto loaded = load(row.bytes);
        if (row.frames < 0)
        {
            EXPECT_FALSE(loaded);
            ASSERT_EQ(log.recordsAtLeast(3).size(), 1u);
            EXPECT_EQ(log.recordsAtLeast(3)[0].level, 4);
            continue;
        }
        ASSERT_TRUE(loaded);
        auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->size(), row.frames);
        for (int i = 0; i < row.frames; ++i)
        {
            EXPECT_TRUE(samePixels(*set->get(i), *images[static_cast<size_t>(i)]));
            EXPECT_EQ(set->timestamp(i), 1.0 + i);
        }
        EXPECT_EQ(log.recordsAtLeast(3).size(), row.frames == 3 && row.name == "complete" ? 0u : 1u);
    }
}
