// Loading live image files (.bin) through the native data file: complete and unfinished files, FFV1 frames of
// 1 to 4 channels decoded bit-exactly, and damaged files that give their intact frames with one warning, or one
// error line when they are no live image file at all.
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
#include <iostream>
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

    // Frame i has the timestamp `first` + i.
    std::string writeBin(const TempDir& dir, const std::string& name, const std::vector<std::shared_ptr<SharedImage>>& images,
                         bool compress, bool finish = true, double first = 1.0)
    {
        const std::string path = dir.file(name);
        SharedImageSet set("exported");
        set.add(images.front());
        BackgroundImageExporter e;
        e.initializeFile(&set, path, compress);
        for (size_t i = 0; i < images.size(); ++i)
            e.addImage(images[i], first + static_cast<double>(i), std::nullopt);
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

    // Where a frame section's payload holds the pixel byte count: after the index, the timestamp, the descriptor
    // and the encoding.
    constexpr size_t kPixelCountAt = 4 + 8 + 61 + 1;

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
                std::memcpy(&pixels, &b[at + 12 + kPixelCountAt], 8);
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

    // The file as version 1 wrote it, before frame sections carried the CRC-32 of their pixels: what recordings
    // made then look like.
    std::vector<uint8_t> asVersion1(const std::vector<uint8_t>& b)
    {
        std::vector<uint8_t> out(b.begin(), b.begin() + 12);
        const uint32_t version = 1;
        std::memcpy(&out[8], &version, 4);
        for (const Section& s : sectionsOf(b))
        {
            uint32_t kind = 0;
            std::memcpy(&kind, &b[s.at], 4);
            const uint64_t length = kind == 17 ? s.length - 4 : s.length;
            const size_t start = out.size();
            out.insert(out.end(), b.begin() + static_cast<long>(s.at), b.begin() + static_cast<long>(s.at + 12));
            std::memcpy(&out[start + 4], &length, 8);
            out.insert(out.end(), b.begin() + static_cast<long>(s.payload),
                       b.begin() + static_cast<long>(s.payload + length));
            const uint32_t crc = static_cast<uint32_t>(crc32(0, &b[s.payload], static_cast<uInt>(length)));
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&crc), reinterpret_cast<const uint8_t*>(&crc) + 4);
            uint64_t pixels = 0;
            if (kind == 17)
                std::memcpy(&pixels, &b[s.payload + kPixelCountAt], 8);
            const size_t from = s.payload + static_cast<size_t>(s.length) + 4;
            out.insert(out.end(), b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + pixels));
        }
        return out;
    }

    void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // The data file of a recording whose frames left memory, linking `bin`: saved at the stop (its frames after
    // the first share its pixels, so the set is written as a link), or still being written (an open set).
    std::string saveLink(const std::string& path, const std::string& bin,
                         const std::vector<std::shared_ptr<SharedImage>>& images, bool open)
    {
        SharedImageSet head("recording");
        head.properties()->setParam("liveRecordingPath", bin);
        if (!open)
            for (size_t i = 0; i < images.size(); ++i)
            {
                const int k = static_cast<int>(i);
                head.add(std::shared_ptr<SharedImage>(images[i]->clone()));
                head.setTimestamp(1.0 + static_cast<double>(i), k);
                if (k > 0)
                    head.get(k)->assign(head.get(0)->sharedMem());
            }
        VeltranoFile writer(path);
        writer.setRecordingInProgress(open);
        EXPECT_TRUE(writer.save(DataList{&head}));
        return path;
    }

    bool samePixels(const SharedImage& a, const SharedImage& b)
    {
        const auto ma = a.sharedMem(), mb = b.sharedMem();
        return ma && mb && ma->descriptor() == mb->descriptor() &&
               std::memcmp(ma->rawPointer(), mb->rawPointer(), ma->storageSize()) == 0;
    }

    // Every loaded image is the written frame its timestamp names (frame i at 1 + i, as writeBin writes them),
    // pixel for pixel; returns their indices.
    std::vector<int> framesIn(const SharedImageSet& set, const std::vector<std::shared_ptr<SharedImage>>& images)
    {
        const int written = static_cast<int>(images.size());
        std::vector<int> frames;
        for (int k = 0; k < set.size(); ++k)
        {
            const double t = set.timestamp(k);
            const int i = static_cast<int>(t) - 1;
            EXPECT_TRUE(i >= 0 && i < written && t == 1.0 + i) << "image " << k << " has timestamp " << t;
            if (i < 0 || i >= written)
                continue;
            EXPECT_TRUE(samePixels(*set.get(k), *images[static_cast<size_t>(i)]))
                << "image " << k << " (frame " << i << ") carries bytes that are not its frame's";
            frames.push_back(i);
        }
        return frames;
    }

    // The warning of a load (when there was one; never more), the frames of `images` its one set gave, and what
    // it counted as incomplete.
    struct Loaded
    {
        std::optional<std::string> warning;
        std::vector<int> frames;
        size_t incomplete = 0;
        bool says(const std::string& text) const { return warning && warning->find(text) != std::string::npos; }
    };
    Loaded loadFile(const std::vector<std::shared_ptr<SharedImage>>& images, const std::string& file)
    {
        LogCapture log;
        std::vector<std::string> incomplete;
        VeltranoFile::LoadError error = VeltranoFile::LoadError::None;
        auto loaded = VeltranoFile(file).load(-1, &error, &incomplete);
        Loaded out;
        EXPECT_TRUE(loaded);
        EXPECT_EQ(error, VeltranoFile::LoadError::None);
        const auto* set = loaded && loaded->size() == 1 ? dynamic_cast<SharedImageSet*>((*loaded)[0]) : nullptr;
        EXPECT_NE(set, nullptr);
        if (set)
            out.frames = framesIn(*set, images);
        const auto warnings = log.recordsAtLeast(3);
        EXPECT_LE(warnings.size(), 1u);
        if (!warnings.empty())
        {
            EXPECT_EQ(warnings[0].level, 3);
            out.warning = warnings[0].message;
        }
        out.incomplete = incomplete.size();
        return out;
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
        std::vector<int> frames;  // the frames kept; {-1}: rejected with one level-4 line
        std::string warning;      // a text of the one warning, when there is one
    };
    std::vector<Row> rows;
    rows.push_back({"complete", good, {0, 1, 2}, ""});
    rows.push_back({"no closing section", unfinished, {0, 1, 2}, "is unfinished; read its 3 complete frames"});
    {
        std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(secs[3].payload + secs[3].length + 4 + 100));
        rows.push_back({"cut inside the last frame's pixels", b, {0, 1}, "is unfinished; read its 2 complete frames"});
    }
    {
        std::vector<uint8_t> b = good;
        b[secs[2].payload + 3] ^= 0x10;
        rows.push_back({"a flipped section byte", b, {0, 2},
                        "is damaged; read 2 of its 3 frames: frame 1 is damaged at offset " +
                            std::to_string(secs[2].at) + " (CRC-32 mismatch"});
    }
    for (uint64_t count : {uint64_t{1} << 20, uint64_t{1} << 42})
    {
        std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<long>(secs[3].at));
        b.insert(b.end(), good.begin() + static_cast<long>(secs[3].at),
                 good.begin() + static_cast<long>(secs[3].payload + secs[3].length + 4));
        Section s = secs[3];
        std::memcpy(&b[s.payload + kPixelCountAt], &count, 8);
        fixCrc(b, s);
        rows.push_back({"a pixel count past the end: " + std::to_string(count), b, {0, 1}, "is unfinished"});
    }
    {
        // The frames behind it are found again: a pixel count past the end is no cut when intact sections follow.
        std::vector<uint8_t> b = good;
        const uint64_t count = uint64_t{1} << 42;
        std::memcpy(&b[secs[1].payload + kPixelCountAt], &count, 8);
        fixCrc(b, secs[1]);
        rows.push_back({"a pixel count needing terabytes", b, {1, 2},
                        "read 2 of its 3 frames: frame 0 is damaged at offset " + std::to_string(secs[1].at)});
    }
    {
        std::vector<uint8_t> b = good;
        const int32_t width = 1 << 20;
        std::memcpy(&b[secs[1].payload + 4 + 8 + 4], &width, 4);  // the width, past index and timestamp
        fixCrc(b, secs[1]);
        rows.push_back({"a width that does not fit the pixel count", b, {1, 2},
                        "frame 0 is damaged at offset " + std::to_string(secs[1].at) +
                            " (invalid value at offset " + std::to_string(secs[1].payload + 4 + 8 + 61) +
                            ": the pixel byte count does not fit the descriptor); the 2 intact frames after it were kept"});
    }

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        auto loaded = load(row.bytes);
        if (row.frames == std::vector<int>{-1})
        {
            EXPECT_FALSE(loaded);
            ASSERT_EQ(log.recordsAtLeast(3).size(), 1u);
            EXPECT_EQ(log.recordsAtLeast(3)[0].level, 4);
            continue;
        }
        ASSERT_TRUE(loaded);
        auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(framesIn(*set, images), row.frames);
        const auto warnings = log.recordsAtLeast(3);
        ASSERT_EQ(warnings.size(), row.warning.empty() ? 0u : 1u);
        if (!row.warning.empty())
        {
            EXPECT_EQ(warnings[0].level, 3);
            EXPECT_NE(warnings[0].message.find(row.warning), std::string::npos) << warnings[0].message;
        }
    }
}

// A recording of 61 frames, damaged as files on disks and networks get damaged. A damaged frame costs that frame:
// reading goes on at the next intact section, and the warning names the frame and where it begins. A file cut
// off keeps the frames before the cut. A wrong magic or version is no live image file at all.
TEST(BinLoadTest, DamageCostsOnlyTheDamagedFrames)
{
    TempDir dir("damage61");
    for (bool compress : {false, true})
    {
        SCOPED_TRACE(compress ? "FFV1" : "raw");
        std::vector<std::shared_ptr<SharedImage>> images;
        for (unsigned i = 0; i < 61; ++i)
            images.push_back(noise(48, 32, 3, 100 + i));
        const std::vector<uint8_t> good = bytesOf(writeBin(dir, compress ? "z.bin" : "r.bin", images, compress));
        const auto secs = sectionsOf(good);
        ASSERT_EQ(secs.size(), 63u);  // header, 61 frames, closing
        const Section frame5 = secs[6];
        const std::string at5 = "frame 5 is damaged at offset " + std::to_string(frame5.at) + " (";

        std::vector<int> all, allBut5;
        for (int i = 0; i < 61; ++i)
        {
            all.push_back(i);
            if (i != 5)
                allBut5.push_back(i);
        }
        const std::vector<int> first60(all.begin(), all.end() - 1);
        const std::vector<int> first5{0, 1, 2, 3, 4};

        struct Case
        {
            std::string name;
            size_t at;         // the byte flipped; past the end: the file cut there
            size_t cut;        // the length the file is cut to; 0: not cut
            std::vector<int> frames;
            std::string warning;
            bool incomplete;   // the load reports that frames could not be read
        };
        const std::string kept = "; the 55 intact frames after it were kept";
        const Case cases[] = {
            {"a flip in frame 5's timestamp", frame5.payload + 6, 0, allBut5,
             "is damaged; read 60 of its 61 frames: " + at5 + "CRC-32 mismatch", true},
            {"a flip in frame 5's payload length", frame5.at + 6, 0, allBut5, at5, true},
            {"a flip in frame 5's kind", frame5.at, 0, allBut5, at5 + "unknown item kind", true},
            {"a flip in frame 5's CRC-32", frame5.payload + frame5.length + 1, 0, allBut5, kept, true},
            {"a flip in the last frame's timestamp", secs[61].payload + 6, 0, first60,
             "is damaged; read 60 frames: frame 60 is damaged at offset " + std::to_string(secs[61].at), true},
            {"a flip in the closing section", secs[62].payload + 6, 0, all,
             "is damaged; read 61 frames: the closing section is damaged at offset " + std::to_string(secs[62].at),
             false},
            {"a cut inside frame 5's section", 0, frame5.payload + 20, first5, "is unfinished; read its 5 complete frames",
             false},
            {"a cut inside frame 5's pixels", 0, frame5.payload + frame5.length + 4 + 10, first5,
             "is unfinished; read its 5 complete frames", false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> b = good;
            if (c.cut)
                b.resize(c.cut);
            else
                b[c.at] ^= 0x04;
            LogCapture log;
            std::vector<std::string> incomplete;
            auto loaded = VeltranoFile::load(ByteBufferView(b.data(), b.size()), -1, nullptr, &incomplete);
            ASSERT_TRUE(loaded);
            auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(framesIn(*set, images), c.frames);
            const auto warnings = log.recordsAtLeast(3);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, 3);
            EXPECT_NE(warnings[0].message.find(c.warning), std::string::npos) << warnings[0].message;
            EXPECT_EQ(incomplete.size(), c.incomplete ? 1u : 0u);
        }

        // Not a live image file, or not one of a version this reader knows: refused with one line.
        struct Refusal
        {
            std::string name;
            size_t at;
            VeltranoFile::LoadError reason;
            std::string line;
        };
        const Refusal refusals[] = {
            {"a flip in the magic's byte 2", 2, VeltranoFile::LoadError::BadMagic,
             "wrong magic at offset 2 (the input does not start with the live image file magic)"},
            {"a flip in the magic's byte 5", 5, VeltranoFile::LoadError::BadMagic, "wrong magic at offset 5"},
            {"a flip in the version", 8, VeltranoFile::LoadError::UnknownVersion,
             "unknown format version at offset 8 (the version is 6, not 1 or 2)"},
            {"a flip in the header section", secs[0].payload + 2, VeltranoFile::LoadError::CrcMismatch,
             "CRC-32 mismatch"},
        };
        for (const Refusal& r : refusals)
        {
            SCOPED_TRACE(r.name);
            std::vector<uint8_t> b = good;
            b[r.at] ^= 0x04;
            LogCapture log;
            VeltranoFile::LoadError error = VeltranoFile::LoadError::None;
            EXPECT_FALSE(VeltranoFile::load(ByteBufferView(b.data(), b.size()), -1, &error));
            EXPECT_EQ(error, r.reason);
            const auto lines = log.recordsAtLeast(3);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, 4);
            EXPECT_NE(lines[0].message.find(r.line), std::string::npos) << lines[0].message;
        }
    }
}

// A recording with live export writes its data file when its live image file gets the first frame: an open set
// that names the file. Before the fix there was no data file until the save at the stop, so a recording cut off
// by a crash or a power loss left a .bin that nothing named. Now the data file loads every complete frame the
// .bin holds, wherever the .bin was cut, with the timestamps of its frames and the set's modality, and says the
// recording was cut off: one warning, which the load also reports as incomplete.
TEST(BinLoadTest, ACutOffRecordingLoadsTheFramesItsLiveImageFileHolds)
{
    TempDir dir("cutoff");
    std::vector<std::shared_ptr<SharedImage>> images;
    for (unsigned i = 0; i < 3; ++i)
        images.push_back(noise(32, 16, 1, 40 + i));
    const std::vector<uint8_t> good = bytesOf(writeBin(dir, "good.bin", images, false));
    const std::vector<uint8_t> unfinished = bytesOf(writeBin(dir, "unfinished.bin", images, false, false));
    const auto secs = sectionsOf(good);
    ASSERT_EQ(secs.size(), 5u); // header, three frames, closing
    auto cut = [&](const std::vector<uint8_t>& from, size_t size)
    { return std::vector<uint8_t>(from.begin(), from.begin() + static_cast<long>(size)); };
    std::vector<uint8_t> damaged = good;
    damaged[secs[2].payload + 6] ^= 0x04;

    struct Row
    {
        std::string name;
        std::optional<std::vector<uint8_t>> bin; // none: no live image file
        std::vector<int> frames;
        std::string state; // what the warning says of the live image file
    };
    const std::string unreadable = "cannot be read as a live image file (truncated at offset ";
    const std::vector<Row> rows = {
        {"no live image file", std::nullopt, {}, "cannot be found"},
        {"an empty file, opened ahead of the first frame", cut(unfinished, 0), {}, unreadable + "0"},
        {"inside the magic", cut(unfinished, 5), {}, unreadable + "0"},
        {"after the file header",
         cut(unfinished, 12),
         {},
         "cannot be read as a live image file (truncated at offset 12"},
        {"inside the header section",
         cut(unfinished, secs[0].payload + 5),
         {},
         "the file ends inside its header section"},
        {"after the header section", cut(unfinished, secs[1].at), {}, "is unfinished; read its 0 complete frames"},
        {"inside frame 0's section",
         cut(unfinished, secs[1].payload + 20),
         {},
         "is unfinished; read its 0 complete frames"},
        {"inside frame 1's pixels",
         cut(unfinished, secs[2].payload + secs[2].length + 4 + 10),
         {0},
         "is unfinished; read its 1 complete frames"},
        {"after frame 2", unfinished, {0, 1, 2}, "is unfinished; read its 3 complete frames"},
        {"inside the closing section",
         cut(good, secs[4].payload + 4),
         {0, 1, 2},
         "is unfinished; read its 3 complete frames"},
        {"whole, with its closing section", good, {0, 1, 2}, "is complete; read its 3 frames"},
        {"frame 1 damaged",
         damaged,
         {0, 2},
         "is damaged; read 2 frames: frame 1 is damaged at offset " + std::to_string(secs[2].at)},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string tag = std::to_string(&row - rows.data());
        const std::string bin = dir.file("R" + tag + ".bin");
        if (row.bin)
            std::ofstream(bin, std::ios::binary)
                .write(reinterpret_cast<const char*>(row.bin->data()), static_cast<std::streamsize>(row.bin->size()));
        SharedImageSet head("recording");
        head.setModality(Data::MODALITY_ULTRASOUND);
        head.properties()->setParam("liveRecordingPath", bin);
        const std::string vlo = dir.file("R" + tag + ".vlo");
        VeltranoFile writer(vlo);
        writer.setRecordingInProgress(true);
        ASSERT_TRUE(writer.save(DataList{&head}));

        LogCapture log;
        std::vector<std::string> incomplete;
        VeltranoFile::LoadError error = VeltranoFile::LoadError::None;
        auto loaded = VeltranoFile(vlo).load(-1, &error, &incomplete);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(error, VeltranoFile::LoadError::None);
        ASSERT_EQ(loaded->size(), 1u);
        auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->name(), "recording");
        std::string link;
        set->properties()->param("liveRecordingPath", link);
        EXPECT_EQ(link, bin);
        EXPECT_EQ(framesIn(*set, images), row.frames);
        for (int k = 0; k < set->size(); ++k)
            EXPECT_EQ(set->get(k)->modality(), Data::MODALITY_ULTRASOUND) << k;
        const auto warnings = log.recordsAtLeast(3);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, 3);
        const std::string said =
            "The recording of 'recording' was cut off before it was saved: its live image file '" + bin + "' ";
        EXPECT_EQ(warnings[0].message.rfind(said, 0), 0u) << warnings[0].message;
        EXPECT_NE(warnings[0].message.find(row.state), std::string::npos) << warnings[0].message;
        ASSERT_EQ(incomplete.size(), 1u);
        EXPECT_EQ(incomplete[0] + ".", warnings[0].message);
    }
}

// Only a save of a recording in progress writes open sets: the same set saved as usual stays an empty set that
// names nothing, as before, and so do the bytes of a file saved without the option.
TEST(BinLoadTest, OnlyASaveInProgressWritesAnOpenSet)
{
    TempDir dir("inprogress");
    SharedImageSet head("recording");
    head.properties()->setParam("liveRecordingPath", dir.file("R.bin"));
    std::vector<uint8_t> usual, again, inProgress;
    ASSERT_TRUE(VeltranoFile(usual).save(DataList{&head}));
    VeltranoFile other(again);
    other.setDurable(true); // a durable save writes the same bytes
    ASSERT_TRUE(other.save(DataList{&head}));
    EXPECT_EQ(usual, again);
    VeltranoFile open(inProgress);
    open.setRecordingInProgress(true);
    ASSERT_TRUE(open.save(DataList{&head}));
    EXPECT_NE(usual, inProgress);

    LogCapture log;
    std::vector<std::string> incomplete;
    auto loaded = VeltranoFile::load(ByteBufferView(usual.data(), usual.size()), -1, nullptr, &incomplete);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dynamic_cast<SharedImageSet*>((*loaded)[0])->size(), 0);
    EXPECT_TRUE(incomplete.empty());
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
}

// Bytes after the closing section of a finished live image file: one byte, a short run, the whole file written
// a second time behind itself, or another recording's file appended (of the same layout or another). Before the
// fix the reader took bytes after the end for a damaged file and gave none of its frames, so a recording lost
// everything to a byte appended after its end; and it took the frames of a recording appended behind it for its
// own where their indices went past its count or filled a gap (a recording of 3 frames gave 5, those of another
// size among them, as a whole load). Now every frame before the closing section loads and nothing after it, with
// one warning naming the file and the bytes, and the load counts as incomplete, read on its own, through a saved
// data file that links it, and through the data file of a recording in progress; for files written by this
// version and for those written before it.
TEST(BinLoadTest, BytesAfterTheClosingSectionCostNoFrame)
{
    TempDir dir("trailing");
    std::vector<std::shared_ptr<SharedImage>> images, sameLayout, otherLayout, shortRecording;
    for (unsigned i = 0; i < 3; ++i)
        images.push_back(noise(32, 16, 1, 70 + i));
    for (unsigned i = 0; i < 5; ++i)
        sameLayout.push_back(noise(32, 16, 1, 170 + i));
    for (unsigned i = 0; i < 6; ++i)
        otherLayout.push_back(noise(40, 20, 3, 270 + i));
    for (unsigned i = 0; i < 3; ++i)
        shortRecording.push_back(noise(32, 16, 1, 370 + i));
    const std::vector<uint8_t> good = bytesOf(writeBin(dir, "good.bin", images, false));
    // Recordings of their own: the same frame indices, another's pixels; one with timestamps of its own.
    const std::vector<uint8_t> sameLayoutFile = bytesOf(writeBin(dir, "same.bin", sameLayout, false));
    const std::vector<uint8_t> otherLayoutFile = bytesOf(writeBin(dir, "other.bin", otherLayout, true));
    const std::vector<uint8_t> laterFile = bytesOf(writeBin(dir, "later.bin", shortRecording, false, true, 101.0));

    struct Row
    {
        std::string name;
        std::vector<uint8_t> appended;
        bool aFile;                    // the bytes appended are a live image file: written in the same version
        bool frame1Lost;               // frame 1's section damaged (a flipped timestamp byte)
        std::vector<int> frames;       // the recording's frames that load
    };
    const std::vector<Row> rows = {
        {"1 byte appended", {'X'}, false, false, {0, 1, 2}},
        {"12 bytes appended", std::vector<uint8_t>(12, 0xA5), false, false, {0, 1, 2}},
        {"the same recording appended", good, true, false, {0, 1, 2}},
        {"another recording of the same layout appended", sameLayoutFile, true, false, {0, 1, 2}},
        {"another recording of another layout appended", otherLayoutFile, true, false, {0, 1, 2}},
        {"another recording with a frame 1 appended behind a lost frame 1", laterFile, true, true, {0, 2}},
    };
    enum class Through
    {
        Itself,
        LinkedDataFile,
        OpenDataFile
    };
    for (int version : {2, 1})
        for (const Row& row : rows)
            for (Through through : {Through::Itself, Through::LinkedDataFile, Through::OpenDataFile})
            {
                const std::string how = through == Through::Itself           ? "read on its own"
                                        : through == Through::LinkedDataFile ? "through a saved data file"
                                                                             : "through an open data file";
                SCOPED_TRACE(row.name + ", " + how + ", version " + std::to_string(version));
                const std::string tag = std::to_string(&row - rows.data()) + "-" + std::to_string(int(through)) +
                                        "-v" + std::to_string(version);
                const std::string bin = dir.file("T" + tag + ".bin");
                std::vector<uint8_t> bytes = version == 1 ? asVersion1(good) : good;
                if (row.frame1Lost)
                    bytes[sectionsOf(bytes)[2].payload + 6] ^= 0x40;
                const size_t end = bytes.size();
                const std::vector<uint8_t> appended =
                    version == 1 && row.aFile ? asVersion1(row.appended) : row.appended;
                bytes.insert(bytes.end(), appended.begin(), appended.end());
                writeFile(bin, bytes);

                const std::string file = through == Through::Itself
                                             ? bin
                                             : saveLink(dir.file("T" + tag + ".vlo"), bin, images,
                                                        through == Through::OpenDataFile);

                const Loaded loaded = loadFile(images, file);
                EXPECT_EQ(loaded.frames, row.frames);
                ASSERT_TRUE(loaded.warning);
                EXPECT_TRUE(loaded.says("'" + bin + "'")) << *loaded.warning;
                const std::string after = std::to_string(appended.size()) +
                                          (appended.size() == 1 ? " byte" : " bytes") +
                                          " after the closing section at offset " + std::to_string(end);
                EXPECT_TRUE(loaded.says(after)) << *loaded.warning;
                EXPECT_EQ(loaded.incomplete, 1u);
                std::cout << row.name << ", " << how << ", version " << version << ": " << loaded.frames.size()
                          << " of " << row.frames.size() << " frames loaded\n";
            }
}

namespace
{
    // A recording of 30 frames of 64x48 as a live export writes it, and where its sections lie.
    struct Recording
    {
        static constexpr int kFrames = 30;
        std::vector<std::shared_ptr<SharedImage>> images;
        std::vector<uint8_t> good;
        std::vector<Section> secs; // header, the frames, closing

        // `version` 1: the file as it was written before frames carried the CRC-32 of their pixels.
        Recording(const TempDir& dir, bool compress, int version = 2)
        {
            for (unsigned i = 0; i < kFrames; ++i)
                images.push_back(noise(64, 48, 1, 200 + i));
            good = bytesOf(writeBin(dir, compress ? "good-z.bin" : "good-r.bin", images, compress));
            if (version == 1)
                good = asVersion1(good);
            secs = sectionsOf(good);
        }
        size_t sectionOf(int frame) const { return secs[static_cast<size_t>(frame) + 1].at; }
        size_t pixelsOf(int frame) const
        {
            const Section& s = secs[static_cast<size_t>(frame) + 1];
            return s.payload + s.length + 4;
        }
        // Where the frame's pixels end: where the next section begins.
        size_t endOf(int frame) const { return secs[static_cast<size_t>(frame) + 2].at; }
    };

    std::vector<int> framesExcept(std::vector<int> lost, int from = 0, int to = Recording::kFrames)
    {
        std::vector<int> frames;
        for (int i = from; i < to; ++i)
            if (std::find(lost.begin(), lost.end(), i) == lost.end())
                frames.push_back(i);
        return frames;
    }
}

// Pixels that lost bytes (a deletion, a file cut and then appended to) or gained them end where no section begins.
// Before the fix the frame loaded all the same, with shifted pixels and bytes of the section after it (the closing
// section, the next frame's section, the appended bytes), and the warning named the next frame, or none (a
// recording of 30 frames lost 108 bytes in frame 29: "frame 30 is damaged"). Now that frame is damaged itself: it
// is not given, every frame before it loads, intact frames after it are found again, the one warning names it and
// the load counts as incomplete, read alone and through the data file that links it. Pixels that run past the end
// of the file read as a file cut off there (a .bin alone cannot tell the two apart): their frame is not given.
TEST(BinLoadTest, AFrameWhosePixelsLostOrGainedBytesIsDamaged)
{
    TempDir dir("shortened");
    std::mt19937 random(75);
    std::vector<uint8_t> garbage(8192);
    for (uint8_t& byte : garbage)
        byte = static_cast<uint8_t>(random());
    for (bool compress : {false, true})
    {
        SCOPED_TRACE(compress ? "FFV1" : "raw");
        const Recording r(dir, compress);
        ASSERT_EQ(r.secs.size(), Recording::kFrames + 2u);
        const size_t closing = r.good.size() - r.secs.back().at;
        auto erase = [&](size_t from, size_t count)
        {
            std::vector<uint8_t> b = r.good;
            b.erase(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
            return b;
        };
        auto insert = [&](size_t at, size_t count)
        {
            std::vector<uint8_t> b = r.good;
            b.insert(b.begin() + static_cast<long>(at), garbage.begin(), garbage.begin() + static_cast<long>(count));
            return b;
        };
        auto cutThen = [&](size_t at, const std::vector<uint8_t>& tail)
        {
            std::vector<uint8_t> b(r.good.begin(), r.good.begin() + static_cast<long>(at));
            b.insert(b.end(), tail.begin(), tail.end());
            return b;
        };

        struct Row
        {
            std::string name;
            std::vector<uint8_t> bytes;
            std::vector<int> frames; // the frames that load
            int damaged;             // the frame the warning names; -1: read as cut off there
        };
        std::vector<Row> rows = {
            {"108 bytes deleted inside the last frame's pixels", erase(r.pixelsOf(29) + 10, 108),
             framesExcept({}, 0, 29), 29},
            {"108 bytes deleted inside a middle frame's pixels", erase(r.pixelsOf(12) + 10, 108), framesExcept({12}),
             12},
            {"1 byte deleted at the end of a middle frame's pixels", erase(r.endOf(12) - 1, 1), framesExcept({12}),
             12},
            {"50 bytes inserted inside a middle frame's pixels", insert(r.pixelsOf(12) + 10, 50), framesExcept({12}),
             12},
            {"the last frame's pixels short of more than the closing section", erase(r.pixelsOf(29) + 10, closing + 20),
             framesExcept({}, 0, 29), -1},
            // The copy of the cut frame in the file appended is whole, and its pixels say so.
            {"cut inside a middle frame's pixels, then the whole file appended", cutThen(r.pixelsOf(12) + 10, r.good),
             framesExcept({}), 12},
            {"cut inside a middle frame's pixels, then garbage appended", cutThen(r.pixelsOf(12) + 10, garbage),
             framesExcept({}, 0, 12), 12},
            {"cut inside the last frame's pixels, then the whole file appended", cutThen(r.pixelsOf(29) + 10, r.good),
             framesExcept({}), 29},
        };
        if (!compress) // raw frames are all of one size: a frame's worth lands on the section of a later frame
            rows.push_back({"a frame's worth deleted inside a middle frame's pixels",
                            erase(r.pixelsOf(12) + 10, r.endOf(12) - r.sectionOf(12)), framesExcept({12, 13}), 12});

        for (const Row& row : rows)
            for (bool alone : {true, false})
            {
                const std::string how = alone ? "read alone" : "through the data file";
                SCOPED_TRACE(row.name + ", " + how);
                const std::string tag = std::to_string(&row - rows.data()) + (compress ? "z" : "r");
                const std::string bin = dir.file("S" + tag + ".bin");
                writeFile(bin, row.bytes);
                const Loaded loaded =
                    loadFile(r.images, alone ? bin : saveLink(dir.file("S" + tag + ".vlo"), bin, r.images, false));
                EXPECT_EQ(loaded.frames, row.frames);
                ASSERT_TRUE(loaded.warning);
                EXPECT_TRUE(loaded.says("'" + bin + "'")) << *loaded.warning;
                const std::string said = row.damaged < 0 ? "is unfinished; read "
                                                         : "frame " + std::to_string(row.damaged) +
                                                               " is damaged at offset " +
                                                               std::to_string(r.sectionOf(row.damaged)) + " (";
                EXPECT_TRUE(loaded.says(said)) << *loaded.warning;
                // A .bin alone that ends early may have been cut off by a crash: it says so, and loads as before.
                // A load that got every frame is whole, whatever its warning says.
                EXPECT_EQ(loaded.incomplete, (alone && row.damaged < 0) || row.frames.size() == 30 ? 0u : 1u);
                std::cout << (compress ? "FFV1, " : "raw, ") << row.name << ", " << how << ": "
                          << loaded.frames.size() << " of 30 frames loaded\n";
            }
    }
}

// 150 deletions of 1 byte to two frames' worth, at random places after the header section (seeded), of a raw and
// of an FFV1 recording, written now and as version 1 wrote it, read alone and through the data file that links it. Before the fix 42 of 150 such
// deletions gave the shortened frame with foreign bytes. Now no loaded image ever differs from the frame its
// timestamp names, every frame before the deleted bytes' frame loads, and the warning names that frame (or says
// the file was cut off, where its pixels now run past the end).
TEST(BinLoadTest, RandomDeletionsNeverGiveAFrameBytesOfAnotherSection)
{
    TempDir dir("deletions");
    for (int version : {2, 1})
    {
        for (bool compress : {false, true})
        {
            SCOPED_TRACE(std::string(compress ? "FFV1" : "raw") + ", version " + std::to_string(version));
            const Recording r(dir, compress, version);
            ASSERT_EQ(r.secs.size(), Recording::kFrames + 2u);
            const std::string tag = (compress ? "D-z" : "D-r") + std::to_string(version);
            const std::string bin = dir.file(tag + ".bin");
            const std::string vlo = saveLink(dir.file(tag + ".vlo"), bin, r.images, false);
            const size_t stride = r.endOf(0) - r.sectionOf(0);
            std::mt19937 random(compress ? 7501 : 7500);
            int named = 0, cutOff = 0, noFrame = 0;
            for (int round = 0; round < 150; ++round)
            {
                const size_t from = r.sectionOf(0) + 12 + random() % (r.good.size() - 2 - r.sectionOf(0) - 12);
                const size_t count = 1 + random() % std::min(2 * stride, r.good.size() - 1 - from);
                SCOPED_TRACE("bytes [" + std::to_string(from) + ", " + std::to_string(from + count) + ") deleted");
                std::vector<uint8_t> b = r.good;
                b.erase(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
                writeFile(bin, b);
                // The frame the deletion begins in: from its section's first byte to its last pixel, as its pixels
                // carry their own CRC-32 (the frame before it stays whole when only the head after it is touched). In
                // version 1 the next section's head (kind, length) is what shows where a frame ends, so the frame's
                // own part runs from past its head to past the next one.
                const size_t head = version == 1 ? 12 : 0;
                int first = Recording::kFrames;
                for (int k = 0; k < Recording::kFrames; ++k)
                    if (from >= r.sectionOf(k) + head && from < r.endOf(k) + head)
                        first = k;
                for (bool alone : {true, false})
                {
                    SCOPED_TRACE(alone ? "read alone" : "through the data file");
                    const Loaded loaded = loadFile(r.images, alone ? bin : vlo);
                    ASSERT_GE(loaded.frames.size(), static_cast<size_t>(first));
                    EXPECT_EQ(std::vector<int>(loaded.frames.begin(), loaded.frames.begin() + first),
                              framesExcept({}, 0, first))
                        << "every frame before the damage loads";
                    if (first == Recording::kFrames)
                    {
                        noFrame += alone;
                        continue;
                    }
                    ASSERT_TRUE(loaded.warning);
                    const bool damaged = loaded.says("frame " + std::to_string(first) + " is damaged at offset " +
                                                     std::to_string(r.sectionOf(first)) + " (");
                    // A frame whose stated pixels now run past the end reads as cut off there.
                    const bool runsPast = r.endOf(first) > b.size();
                    EXPECT_TRUE(damaged || (runsPast && loaded.says("is unfinished"))) << *loaded.warning;
                    EXPECT_EQ(loaded.incomplete, damaged || !alone ? 1u : 0u) << *loaded.warning;
                    if (alone)
                        (damaged ? named : cutOff) += 1;
                }
            }
            std::cout << (compress ? "FFV1" : "raw") << ", version " << version << ": of 150 deletions, " << named
                      << " named the frame they began in as damaged, " << cutOff << " read as cut off, " << noFrame
                      << " touched no frame\n";
        }
    }
}

// Whole frames next to damaged, deleted, written-twice or moved sections, in a file written now (its frames carry
// the CRC-32 of their pixels) and in one written before (version 1, whose pixels no CRC covers), read alone and
// through the data file that links it. Before, a frame whose next section was deleted, written twice or pushed
// back by inserted bytes was lost with it (deleting frame section k + 1 lost frame k in 309 of 310 cases, a
// section written twice lost frame k in 249 of 255): where the next section begins was all that told whole pixels
// from pixels that lost or gained bytes. Now a frame whose section and pixels match their CRC-32s loads, whatever
// lies beside it; a frame written twice loads once. A file written before cannot tell, and loads as it did.
TEST(BinLoadTest, AWholeFrameLoadsWhateverHappenedToTheSectionsBesideIt)
{
    TempDir dir("beside");
    constexpr int k = 12;
    for (int version : {2, 1})
        for (bool compress : {false, true})
        {
            SCOPED_TRACE(std::string(compress ? "FFV1" : "raw") + ", version " + std::to_string(version));
            const Recording r(dir, compress, version);
            ASSERT_EQ(r.secs.size(), Recording::kFrames + 2u);
            const std::vector<uint8_t>& good = r.good;
            const size_t unit = r.endOf(k + 1) - r.sectionOf(k + 1); // frame k + 1: its section and its pixels
            auto span = [&](size_t from, size_t to) {
                return std::vector<uint8_t>(good.begin() + static_cast<long>(from), good.begin() + static_cast<long>(to));
            };
            auto edit = [&](size_t at, size_t erased, const std::vector<uint8_t>& inserted) {
                std::vector<uint8_t> b = good;
                b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + erased));
                b.insert(b.begin() + static_cast<long>(at), inserted.begin(), inserted.end());
                return b;
            };
            std::mt19937 random(80);
            std::vector<uint8_t> junk(50);
            for (uint8_t& byte : junk)
                byte = static_cast<uint8_t>(random());
            std::vector<uint8_t> flipped = good;
            flipped[r.sectionOf(k + 1) + 20] ^= 0x10;

            struct Row
            {
                std::string name;
                std::vector<uint8_t> bytes;
                std::vector<int> frames;  // version 2
                std::vector<int> before;  // version 1, as it loaded before
                std::string warning;      // version 2
                bool incomplete;          // version 2
            };
            const Row rows[] = {
                {"frame k + 1 deleted, section and pixels", edit(r.sectionOf(k + 1), unit, {}), framesExcept({k + 1}),
                 framesExcept({k, k + 1}), "is short; read 29 of its 30 frames", true},
                {"frames k + 1 and k + 2 deleted", edit(r.sectionOf(k + 1), r.endOf(k + 2) - r.sectionOf(k + 1), {}),
                 framesExcept({k + 1, k + 2}), framesExcept({k, k + 1, k + 2}), "is short; read 28 of its 30 frames",
                 true},
                {"the last frame deleted", edit(r.sectionOf(29), r.endOf(29) - r.sectionOf(29), {}), framesExcept({29}),
                 framesExcept({28, 29}), "is short; read 29 of its 30 frames", true},
                {"frame k written twice", edit(r.endOf(k), 0, span(r.sectionOf(k), r.endOf(k))), framesExcept({}),
                 framesExcept({k}), "frame 12 was written twice; its copy at offset " + std::to_string(r.endOf(k)) +
                 " was skipped", false},
                {"frame 3 written again after frame k", edit(r.endOf(k), 0, span(r.sectionOf(3), r.endOf(3))),
                 framesExcept({}), framesExcept({k}), "frame 3 was written twice", false},
                {"bytes inserted at the start of frame k + 1's section", edit(r.sectionOf(k + 1), 0, junk),
                 framesExcept({}), framesExcept({k}), "bytes at offset " + std::to_string(r.sectionOf(k + 1)) +
                 " are no section (unknown item kind", false},
                {"frame k + 1's section head deleted", edit(r.sectionOf(k + 1), 12, {}), framesExcept({k + 1}),
                 framesExcept({k, k + 1}), "frame 13 is damaged at offset " + std::to_string(r.sectionOf(k + 1)),
                 true},
                {"a flip in frame k + 1's section", flipped, framesExcept({k + 1}), framesExcept({k + 1}),
                 "frame 13 is damaged at offset " + std::to_string(r.sectionOf(k + 1)) + " (CRC-32 mismatch", true},
                {"frames k and k + 1 swapped",
                 edit(r.sectionOf(k), r.endOf(k + 1) - r.sectionOf(k),
                      [&] {
                          std::vector<uint8_t> both = span(r.sectionOf(k + 1), r.endOf(k + 1));
                          const std::vector<uint8_t> first = span(r.sectionOf(k), r.endOf(k));
                          both.insert(both.end(), first.begin(), first.end());
                          return both;
                      }()),
                 framesExcept({}), framesExcept({k - 1, k, k + 1}),
                 "frame 12 comes after frame 13, at offset " + std::to_string(r.sectionOf(k) + unit), false},
            };
            for (const Row& row : rows)
                for (bool alone : {true, false})
                {
                    SCOPED_TRACE(row.name + (alone ? ", read alone" : ", through the data file"));
                    const std::string tag = std::to_string(&row - rows) + (compress ? "z" : "r") + std::to_string(version);
                    const std::string bin = dir.file("B" + tag + ".bin");
                    writeFile(bin, row.bytes);
                    const Loaded loaded =
                        loadFile(r.images, alone ? bin : saveLink(dir.file("B" + tag + ".vlo"), bin, r.images, false));
                    if (version == 1)
                    {
                        EXPECT_EQ(loaded.frames, row.before);
                        continue;
                    }
                    EXPECT_EQ(loaded.frames, row.frames);
                    EXPECT_TRUE(loaded.says(row.warning)) << loaded.warning.value_or("no warning");
                    EXPECT_EQ(loaded.incomplete, row.incomplete ? 1u : 0u) << loaded.warning.value_or("no warning");
                }
        }
}

// The same three edits next to every frame k of a raw and an FFV1 recording, read alone: frame k + 1 deleted, frame
// k written twice, 50 bytes inserted before frame k + 1. Every whole frame loads, each once and as written. What
// a file written before (version 1) makes of the same edits is counted and printed beside it.
TEST(BinLoadTest, EveryFrameBesideADeletedDoubledOrPushedSectionLoads)
{
    TempDir dir("sweep");
    std::mt19937 random(81);
    std::vector<uint8_t> junk(50);
    for (uint8_t& byte : junk)
        byte = static_cast<uint8_t>(random());
    for (bool compress : {false, true})
        for (int version : {2, 1})
        {
            SCOPED_TRACE(std::string(compress ? "FFV1" : "raw") + ", version " + std::to_string(version));
            const Recording r(dir, compress, version);
            const std::string bin = dir.file(std::string("W") + (compress ? "z" : "r") + std::to_string(version) + ".bin");
            int lostK[3] = {0, 0, 0}, cases[3] = {0, 0, 0};
            for (int k = 0; k < Recording::kFrames; ++k)
                for (int edit = 0; edit < 3; ++edit)
                {
                    if (edit != 1 && k + 1 >= Recording::kFrames)
                        continue;
                    std::vector<uint8_t> b = r.good;
                    std::vector<int> whole = framesExcept({});
                    if (edit == 0)
                    {
                        b.erase(b.begin() + static_cast<long>(r.sectionOf(k + 1)), b.begin() + static_cast<long>(r.endOf(k + 1)));
                        whole = framesExcept({k + 1});
                    }
                    else if (edit == 1)
                        b.insert(b.begin() + static_cast<long>(r.endOf(k)), r.good.begin() + static_cast<long>(r.sectionOf(k)),
                                 r.good.begin() + static_cast<long>(r.endOf(k)));
                    else
                        b.insert(b.begin() + static_cast<long>(r.sectionOf(k + 1)), junk.begin(), junk.end());
                    writeFile(bin, b);
                    const Loaded loaded = loadFile(r.images, bin);
                    ++cases[edit];
                    const bool kept = std::find(loaded.frames.begin(), loaded.frames.end(), k) != loaded.frames.end();
                    lostK[edit] += kept ? 0 : 1;
                    if (version == 2)
                    {
                        EXPECT_EQ(loaded.frames, whole) << "edit " << edit << " beside frame " << k;
                    }
                }
            std::cout << (compress ? "FFV1" : "raw") << ", version " << version << ": frame k lost when frame k + 1 was deleted "
                      << lostK[0] << " of " << cases[0] << ", when frame k was written twice " << lostK[1] << " of "
                      << cases[1] << ", when bytes were inserted before frame k + 1 " << lostK[2] << " of " << cases[2]
                      << "\n";
        }
}

// A copy of the closing section written at a frame boundary, at every boundary of a raw and an FFV1 recording,
// read alone and through the data file that links it. Before the fix the first closing section ended the file:
// one copied after the third frame of 20 gave 3 frames, and the 17 whole frames behind it were taken for bytes
// after the file's end. Now a closing section that whole frames follow is skipped and named, every frame loads
// once and as written, and a load that got every frame is whole. A copy right before the closing section is bytes
// after the file's end, as before. A file written before (version 1), whose pixels no CRC covers, loses the frame
// before the copy as it did; a copy right behind its header no longer costs frame 0.
TEST(BinLoadTest, ACopiedClosingSectionAmongTheFramesCostsNoFrame)
{
    TempDir dir("closing");
    for (int version : {2, 1})
        for (bool compress : {false, true})
        {
            SCOPED_TRACE(std::string(compress ? "FFV1" : "raw") + ", version " + std::to_string(version));
            const Recording r(dir, compress, version);
            ASSERT_EQ(r.secs.size(), Recording::kFrames + 2u);
            const Section& closing = r.secs.back();
            const std::vector<uint8_t> copy(r.good.begin() + static_cast<long>(closing.at), r.good.end());
            const std::string tag = (compress ? "z" : "r") + std::to_string(version);
            const std::string bin = dir.file("C" + tag + ".bin");
            const std::string vlo = saveLink(dir.file("C" + tag + ".vlo"), bin, r.images, false);
            size_t whole = 0, boundaries = 0, afterThird = 0;
            // Boundary k lies before frame k; boundary kFrames before the closing section itself.
            for (int k = 0; k <= Recording::kFrames; ++k)
            {
                const size_t at = k < Recording::kFrames ? r.sectionOf(k) : closing.at;
                SCOPED_TRACE("the copy at boundary " + std::to_string(k) + ", offset " + std::to_string(at));
                std::vector<uint8_t> b = r.good;
                b.insert(b.begin() + static_cast<long>(at), copy.begin(), copy.end());
                writeFile(bin, b);
                ++boundaries;
                for (bool alone : {true, false})
                {
                    SCOPED_TRACE(alone ? "read alone" : "through the data file");
                    const Loaded loaded = loadFile(r.images, alone ? bin : vlo);
                    whole += alone && loaded.frames == framesExcept({}) ? 1 : 0;
                    if (alone && k == 3)
                        afterThird = loaded.frames.size();
                    ASSERT_TRUE(loaded.warning);
                    if (k == Recording::kFrames)
                    {
                        // Both versions: the copy is the file's end, and the real one bytes after it.
                        EXPECT_EQ(loaded.frames, framesExcept({}));
                        EXPECT_TRUE(loaded.says(std::to_string(copy.size()) + " bytes after the closing section at offset " +
                                                std::to_string(at + copy.size())))
                            << *loaded.warning;
                        EXPECT_EQ(loaded.incomplete, 1u);
                        continue;
                    }
                    if (version == 1 && k > 0)
                    {
                        // No CRC covers the pixels of the frame before the copy, and the copy is no section that
                        // frame's end may be followed by (its count is not that frame's): that frame reads as
                        // damaged and is not given, as before.
                        EXPECT_EQ(loaded.frames, framesExcept({k - 1}));
                        EXPECT_EQ(loaded.incomplete, 1u);
                        continue;
                    }
                    if (version == 1)
                    {
                        // Right behind the header. Before, it was taken for frame 0 and frame 0 was lost with it.
                        EXPECT_EQ(loaded.frames, framesExcept({}));
                        EXPECT_TRUE(loaded.says("is damaged; read 30 of its 30 frames: the closing section is "
                                                "damaged at offset " +
                                                std::to_string(at)))
                            << *loaded.warning;
                        EXPECT_EQ(loaded.incomplete, 0u) << *loaded.warning;
                        continue;
                    }
                    EXPECT_EQ(loaded.frames, framesExcept({}));
                    EXPECT_TRUE(loaded.says("is damaged; read 30 of its 30 frames: a closing section at offset " +
                                            std::to_string(at) +
                                            " is not the file's end and was skipped: frames follow it"))
                        << *loaded.warning;
                    EXPECT_EQ(loaded.incomplete, 0u) << *loaded.warning;
                }
            }
            std::cout << (compress ? "FFV1" : "raw") << ", version " << version << ": a copied closing section at "
                      << boundaries << " boundaries; all 30 frames loaded at " << whole << "; after the third frame "
                      << afterThird << " of 30 loaded\n";
        }
}

// A copy of the closing section put at 150 random offsets after the header section (seeded), of a raw and an FFV1
// recording, read alone: landing inside a frame's section or pixels costs that frame and nothing else, landing
// between two sections costs nothing, and no loaded image carries bytes of another frame or of the copy, nor
// comes twice.
TEST(BinLoadTest, ACopiedClosingSectionAnywhereCostsAtMostTheFrameItLandsIn)
{
    TempDir dir("closing-anywhere");
    for (bool compress : {false, true})
    {
        SCOPED_TRACE(compress ? "FFV1" : "raw");
        const Recording r(dir, compress);
        const Section& closing = r.secs.back();
        const std::vector<uint8_t> copy(r.good.begin() + static_cast<long>(closing.at), r.good.end());
        const std::string bin = dir.file(std::string("A") + (compress ? "z" : "r") + ".bin");
        std::mt19937 random(compress ? 8801 : 8800);
        int inside = 0;
        for (int round = 0; round < 150; ++round)
        {
            const size_t at = r.sectionOf(0) + random() % (closing.at - r.sectionOf(0));
            SCOPED_TRACE("the copy at offset " + std::to_string(at));
            std::vector<uint8_t> b = r.good;
            b.insert(b.begin() + static_cast<long>(at), copy.begin(), copy.end());
            writeFile(bin, b);
            std::vector<int> lost;
            for (int k = 0; k < Recording::kFrames; ++k)
                if (at > r.sectionOf(k) && at < r.endOf(k))
                    lost.push_back(k);
            inside += lost.empty() ? 0 : 1;
            const Loaded loaded = loadFile(r.images, bin);
            EXPECT_EQ(loaded.frames, framesExcept(lost));
            ASSERT_TRUE(loaded.warning);
            EXPECT_EQ(loaded.incomplete, lost.empty() ? 0u : 1u) << *loaded.warning;
        }
        std::cout << (compress ? "FFV1" : "raw") << ": of 150 copies of the closing section, " << inside
                  << " landed inside a frame and cost that frame alone\n";
    }
}
