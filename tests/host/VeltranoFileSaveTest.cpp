// Saving to a file streams: the file holds the very bytes the in-memory writer gives for every kind and
// version-2 feature, sections larger than any buffer included; the memory a save takes does not grow with the
// recording; and a write that fails part-way leaves no ".part" and the older file as it was.
#include "Host/file/VeltranoFile.h"
#include "Host/file/VeltranoFileIoAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/core/ScopeGuard.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "VeltranoFileTestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

using namespace Veltrano;
using namespace Veltrano::VloTest;

namespace
{
    std::filesystem::path scratch()
    {
        return scratchFolder("veltrano-vlo-save");
    }

    // A set of `frames` images of one shape whose bytes differ from frame to frame.
    std::unique_ptr<SharedImageSet> frameSet(PixelType type, int width, int height, int channels, int frames)
    {
        auto set = std::make_unique<SharedImageSet>("Frames " + std::to_string(width) + "x" + std::to_string(height));
        for (int i = 0; i < frames; ++i)
        {
            set->add(makeImage(type, width, height, 1, channels, static_cast<uint32_t>(i)));
            set->setTimestamp(0.25 * i, i);
        }
        return set;
    }

    std::unique_ptr<Mesh> bigMesh(int vertices)
    {
        auto mesh = std::make_unique<Mesh>("Big mesh");
        for (int i = 0; i < vertices; ++i)
        {
            mesh->addVertex(Eigen::Vector3d(i, 0.5 * i, -i));
            mesh->setVertexNormal(i, Eigen::Vector3d(0, 0, 1));
            mesh->setVertexColor(i, Eigen::Vector4f(0.5f, 0.25f, 1.0f, 1.0f));
        }
        for (int i = 0; i + 2 < vertices; i += 3)
            mesh->addFace(Eigen::Vector3i(i, i + 1, i + 2));
        return mesh;
    }

    // A tracked set that needs version 2 for every reason it has: properties, components of the set and of
    // its images, tracking and its timestamps' use.
    std::unique_ptr<Data> version2Set()
    {
        auto set = makeImageSet<TrackedSharedImageSet>(PixelType::UByte, 3, 1);
        set->properties()->setParam("StreamMetaData", 3);
        set->components().add(std::make_unique<TimestampDataComponent>(1234567890123ull, 42ull));
        set->components(1).add(std::make_unique<TimestampDataComponent>(7ull, 8ull));
        set->addTracking(makeTrackingSequence(5));
        set->setUseTimestamps(true);
        return set;
    }

    // A live-exported set whose older frames were windowed out of memory: saved as a link, without pixels.
    std::unique_ptr<Data> linkedSet()
    {
        auto set = frameSet(PixelType::UByte, 16, 8, 1, 6);
        set->properties()->setParam("liveRecordingPath", std::string("/recordings/live-R1.bin"));
        for (int i = 1; i < 4; ++i)
            set->get(i)->assign(set->get(0)->sharedMem());
        return set;
    }

    std::string statusField(const std::string& name)
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(name + ":", 0) == 0)
                return line;
        return {};
    }

    // VmRSS or VmHWM of this process, in bytes.
    uint64_t statusBytes(const std::string& name)
    {
        std::istringstream fields(statusField(name).substr(name.size() + 1));
        uint64_t kibibytes = 0;
        fields >> kibibytes;
        return kibibytes * 1024;
    }
}

// The in-memory writer keeps the whole file in one vector and checksums each payload once it is complete; the
// file writer checksums as it goes and fills in lengths after their payload. Both must give the same bytes:
// every kind and shape, every version-2 feature, and sections larger than the file writer's buffer, made of
// small fields (a mesh), of blocks around the size that bypasses the buffer, and of compressed frames.
TEST(VeltranoFileSave, TheFileHoldsTheBytesOfTheInMemoryWriterForEveryFixture)
{
    struct Row
    {
        std::string name;
        std::function<std::vector<std::unique_ptr<Data>>()> make;
        bool compress;
    };
    auto one = [](std::unique_ptr<Data> item)
    {
        std::vector<std::unique_ptr<Data>> items;
        items.push_back(std::move(item));
        return items;
    };
    std::vector<Row> rows;
    for (const ItemRow& row : everyKindRows())
        rows.push_back({row.name, [=] { return one(row.make()); }, false});
    rows.push_back({"Version2_Everything", [=] { return one(version2Set()); }, false});
    rows.push_back({"Version2_Compressed", [=] { return one(version2Set()); }, true});
    rows.push_back({"Version2_Linked", [=] { return one(linkedSet()); }, false});
    rows.push_back({"EmptyList", [] { return std::vector<std::unique_ptr<Data>>(); }, false});
    rows.push_back({"BigMesh", [=] { return one(bigMesh(120000)); }, false});
    for (int width : {511, 512, 513, 1024, 1500})
        rows.push_back({"Frames_" + std::to_string(width) + "x512",
                        [=] { return one(frameSet(PixelType::UByte, width, 512, 1, 3)); }, false});
    rows.push_back({"Frames_Compressed_1024x1024",
                    [=] { return one(frameSet(PixelType::UByte, 1024, 1024, 3, 3)); }, true});
    rows.push_back({"Mixed",
                    [=]
                    {
                        std::vector<std::unique_ptr<Data>> items;
                        items.push_back(frameSet(PixelType::UShort, 700, 500, 1, 2));
                        items.push_back(bigMesh(50000));
                        items.push_back(makeTrackingSequence());
                        items.push_back(version2Set());
                        items.push_back(frameSet(PixelType::Float, 5, 4, 1, 400));
                        items.push_back(makePointCloud(30000, 30000, 0));
                        return items;
                    },
                    false});

    const auto dir = scratch();
    const std::string path = (dir / "same.vlo").string();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::vector<std::unique_ptr<Data>> items = row.make();
        std::vector<Data*> list;
        for (const auto& item : items)
            list.push_back(item.get());
        LogCapture log;
        std::vector<uint8_t> expected;
        VeltranoFile memory(expected);
        memory.setCompression(row.compress);
        ASSERT_TRUE(memory.save(DataList(list)));
        VeltranoFile file(path);
        file.setCompression(row.compress);
        ASSERT_TRUE(file.save(DataList(list)));
        const std::vector<uint8_t> written = readFile(path);
        ASSERT_EQ(expected.size(), written.size());
        EXPECT_TRUE(expected == written);
        EXPECT_FALSE(std::filesystem::exists(path + ".part"));
        EXPECT_TRUE(log.recordsAtLeast(3).empty()) << log.recordsAtLeast(3).front().message;
    }
    // The in-memory bytes are no rubber stamp either: they load back.
    auto set = frameSet(PixelType::UByte, 1024, 512, 1, 2);
    ASSERT_TRUE(VeltranoFile(path).save({set.get()}));
    auto loaded = VeltranoFile(path).load();
    ASSERT_TRUE(loaded);
    expectSameItem(*set, *(*loaded)[0]);
    std::filesystem::remove_all(dir);
}

// Before the fix a save serialized the whole file into a growing vector first: a 1 GB recording needed about
// 2 GB more to be saved at all. Now the extra memory is a small buffer, whatever the recording's size: 288 MB of
// 1080p RGBA frames, the file checked by streaming it (its one section's length, and its CRC-32 over the
// payload).
TEST(VeltranoFileSave, ASaveTakesLittleMemoryBeyondTheRecording)
{
    constexpr int kFrames = 36;
    auto set = std::make_unique<SharedImageSet>("Recording");
    const ImageDescriptor d(PixelType::UByte, 1920, 1080, 1, 4);
    for (int i = 0; i < kFrames; ++i)
    {
        std::shared_ptr<MemImage> mem = MemImage::create(d);
        std::memset(mem->rawPointer(), i + 1, mem->storageSize());
        set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
        set->setTimestamp(i / 30.0, i);
    }
    const auto dir = scratch();
    const std::string path = (dir / "big.vlo").string();

    // Writing 5 to clear_refs sets the peak (VmHWM) back to the current size (VmRSS).
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
        ASSERT_TRUE(clear.good()) << "cannot reset the peak resident size";
    }
    const uint64_t before = statusBytes("VmRSS");
    ASSERT_TRUE(VeltranoFile(path).save({set.get()}));
    // The kernel brings the peak up to date lazily, and pages may leave memory meanwhile: the peak may read
    // below the size before, or below the size now.
    const uint64_t peak = std::max(statusBytes("VmHWM"), statusBytes("VmRSS"));
    const uint64_t extra = peak > before ? peak - before : 0;
    ASSERT_GT(before, uint64_t{kFrames} * d.numElements());
    EXPECT_LT(extra, uint64_t{64} << 20) << statusField("VmRSS") << ", " << statusField("VmHWM");
    std::cout << "Peak extra resident memory of the save: " << extra / 1024 << " KiB, "
              << uint64_t{kFrames} * d.numElements() / (1 << 20) << " MiB saved\n";

    std::ifstream in(path, std::ios::binary);
    const uint64_t size = std::filesystem::file_size(path);
    std::vector<char> chunk(1 << 20);
    in.read(chunk.data(), kFileHeaderSize + kSectionHeaderSize);
    const uint64_t length = readLe<uint64_t>(std::vector<uint8_t>(chunk.begin(), chunk.begin() + 28), 20);
    ASSERT_EQ(size - kFileHeaderSize - kSectionHeaderSize - 4, length);
    uLong crc = crc32_z(0, nullptr, 0);
    for (uint64_t left = length; left > 0;)
    {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        ASSERT_TRUE(in.read(chunk.data(), static_cast<std::streamsize>(n)));
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), n);
        left -= n;
    }
    uint32_t stored = 0;
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&stored), sizeof stored));
    EXPECT_EQ(static_cast<uint32_t>(crc), stored);
    std::filesystem::remove_all(dir);
}

// Fault injection: the file-size limit makes the write that crosses byte n fail (EFBIG), for n in the header,
// the section's head, the buffered fields, a frame that bypasses the buffer and the closing CRC-32. Every such
// save fails with one line naming the ".part" and the reason, removes the ".part" and leaves the older file
// as it was; with the limit at the file's size the save succeeds.
TEST(VeltranoFileSave, AWriteThatFailsPartWayRemovesThePartAndKeepsTheOlderFile)
{
    auto set = frameSet(PixelType::UByte, 1024, 768, 1, 3);
    auto mesh = bigMesh(60000);
    const DataList list{set.get(), mesh.get()};
    std::vector<uint8_t> expected;
    ASSERT_TRUE(VeltranoFile(expected).save(list));
    const uint64_t size = expected.size();
    const std::vector<Section> secs = sections(expected);
    ASSERT_EQ(2u, secs.size());

    const auto dir = scratch();
    const std::string path = (dir / "older.vlo").string();
    const std::vector<uint8_t> older = {'o', 'l', 'd'};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(older.data()), 3);

    rlimit original{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &original));
    // Past the limit the kernel sends SIGXFSZ, which ends the process unless ignored; ignored, the write fails.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    Utils::ScopeGuard restore(
        [&]
        {
            setrlimit(RLIMIT_FSIZE, &original);
            std::signal(SIGXFSZ, previousHandler);
        });
    const uint64_t limits[] = {0,
                               1,
                               15,
                               secs[0].payload() + 3,
                               secs[0].payload() + 300,
                               secs[0].payload() + 1024 * 768 + 7,
                               secs[1].payload() + (1u << 20) + 9,
                               size - 1,
                               size};
    for (uint64_t limit : limits)
    {
        SCOPED_TRACE("limit " + std::to_string(limit));
        rlimit lowered = original;
        lowered.rlim_cur = limit;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lowered));
        LogCapture log;
        VeltranoFile file(path);
        const bool saved = file.save(list);
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &original));
        EXPECT_FALSE(std::filesystem::exists(path + ".part"));
        if (limit == size)
        {
            EXPECT_TRUE(saved);
            EXPECT_TRUE(readFile(path) == expected);
            continue;
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(older, readFile(path));
        const std::string reason = "writing '" + path + ".part' failed: " + std::strerror(EFBIG);
        EXPECT_EQ(reason, file.lastError());
        const auto lines = log.recordsAtLeast(3);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("Cannot save Veltrano data to '" + path + "': " + reason + ".", lines[0].message);
    }
    std::filesystem::remove_all(dir);
}

// The native-file algorithm wrote its file and told nobody: a job listed nothing, and a write that failed did not
// fail it. Its writer now tells the file report, with the path in the one form every writer's path is told in.
TEST(VeltranoFileSave, TheFileAlgorithmsWriterTellsItsFileReport)
{
    const auto dir = scratch();
    std::ofstream(dir / "blocker") << "a file, not a folder";
    std::filesystem::create_directories(dir / "sub");
    auto set = frameSet(PixelType::UByte, 16, 8, 1, 3);
    struct Case
    {
        const char* name;
        std::string location;
        std::string told;
        bool written;
    };
    const std::vector<Case> cases = {
        {"written, told absolute and normal", (dir / "sub" / ".." / "./set.vlo").string(), (dir / "set.vlo").string(),
         true},
        {"a folder that cannot exist fails", (dir / "blocker" / "set.vlo").string(),
         (dir / "blocker" / "set.vlo").string(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> told;
        VeltranoFileIoAlgorithm writer(DataList{set.get()});
        writer.setFileReport([&told](const std::string& path, const std::string& failure, long long kept) {
            EXPECT_EQ(-1, kept);
            told.emplace_back(path, failure);
        });
        writer.setLocation(c.location);
        writer.compute();
        EXPECT_EQ(c.written ? Algorithm::Success : Algorithm::Error, writer.status());
        ASSERT_EQ(1u, told.size());
        EXPECT_EQ(c.told, told[0].first);
        EXPECT_EQ(c.written, told[0].second.empty()) << told[0].second;
        EXPECT_EQ(c.written, std::filesystem::exists(c.told));
        if (c.written)
        {
            auto loaded = VeltranoFile(c.told).load();
            ASSERT_TRUE(loaded);
            EXPECT_EQ(1u, loaded->size());
        }
    }
    std::filesystem::remove_all(dir);
}
