// Round trips through the native data file: every data kind, every pixel type, channel counts 1, 3 and 4, 2D
// and 3D, bit for bit; lists of mixed kinds and single-item loads; files on disk; refusals on save; an image
// whose texture is newer than its memory copy; and a second, independent reader in Python that checks the
// bytes the library wrote against docs/vlo-format.md.
#include "Host/file/VeltranoFile.h"

#include "Host/core/LogCapture.h"
#include "Host/testing/RunCommand.h"
#include "Host/testing/TestPaths.h"
#include "Host/gl/GlImage.h"
#include "VeltranoFileTestData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

using namespace Veltrano;
using namespace Veltrano::VloTest;

namespace
{
    std::filesystem::path scratchDirectory(const std::string& name)
    {
        return scratchFolder("veltrano-file-test-" + name);
    }

    void writeFile(const std::filesystem::path& path, const void* data, size_t size)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    class AnyStream : public Data
    {
    public:
        AnyStream() : Data("Live stream") {}
        Kind kind() const override { return KIND_TRACKING_STREAM; }
    };
}

TEST(VeltranoFile, RoundTripsEveryKindBitForBit)
{
    for (const ItemRow& row : everyKindRows())
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        std::unique_ptr<Data> original = row.make();
        std::vector<uint8_t> bytes;
        VeltranoFile file(bytes);
        ASSERT_TRUE(file.save({original.get()}));

        VeltranoFile::LoadError error = VeltranoFile::LoadError::Truncated;
        std::optional<OwningDataList> loaded =
            VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()), -1, &error);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(VeltranoFile::LoadError::None, error);
        ASSERT_EQ(1u, loaded->size());
        expectSameItem(*original, *(*loaded)[0]);
        EXPECT_TRUE(log.recordsAtLeast(3).empty()) << log.recordsAtLeast(3).front().message;
    }
}

TEST(VeltranoFile, MixedListKeepsOrderAndOneItemCanBeLoadedAlone)
{
    auto set = makeImageSet(PixelType::Float, 4, 3);
    auto sequence = makeTrackingSequence();
    auto mesh = makeMesh(true, true);
    auto cloud = makePointCloud(4, 4, 0);
    auto tracked = makeImageSet<TrackedSharedImageSet>(PixelType::UShort, 3, 1);
    const std::vector<Data*> items = {set.get(), sequence.get(), mesh.get(), cloud.get(), tracked.get()};

    std::vector<uint8_t> bytes;
    VeltranoFile file(bytes);
    ASSERT_TRUE(file.save(DataList(items)));

    auto all = file.load();
    ASSERT_TRUE(all);
    ASSERT_EQ(items.size(), all->size());
    for (size_t i = 0; i < items.size(); ++i)
    {
        SCOPED_TRACE("item " + std::to_string(i));
        expectSameItem(*items[i], *(*all)[i]);
    }

    for (size_t i = 0; i < items.size(); ++i)
    {
        SCOPED_TRACE("only item " + std::to_string(i));
        auto one = file.load(static_cast<int>(i));
        ASSERT_TRUE(one);
        ASSERT_EQ(1u, one->size());
        expectSameItem(*items[i], *(*one)[0]);
    }

    // Asking for an item the file does not hold is an error, not an empty success.
    for (int index : {5, 1000, -2})
    {
        SCOPED_TRACE("index " + std::to_string(index));
        LogCapture log;
        VeltranoFile::LoadError error{};
        EXPECT_FALSE(VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()), index, &error));
        EXPECT_EQ(VeltranoFile::LoadError::NoSuchItem, error);
        ASSERT_EQ(1u, log.records().size());
        EXPECT_EQ("Cannot load Veltrano data: no such item at offset 12 (item " + std::to_string(index) +
                      " was asked for, the input holds 5).",
                  log.records()[0].message);
    }
}

TEST(VeltranoFile, EmptyListRoundTripsToAnEmptyList)
{
    std::vector<uint8_t> bytes = {1, 2, 3};
    VeltranoFile file(bytes);
    ASSERT_TRUE(file.save({}));
    EXPECT_EQ(16u, bytes.size()); // the header alone; the old content is replaced
    auto loaded = file.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(0u, loaded->size());
}

// A kind the format does not hold, a null entry or an image without pixels fails the whole save with one
// line, and the target keeps what it held before.
TEST(VeltranoFile, SaveRefusesWhatTheFormatCannotHoldAndKeepsTheTarget)
{
    auto set = makeImageSet(PixelType::UByte, 1, 1);
    AnyStream stream;
    SharedImageSet withEmptyImage("holes");
    withEmptyImage.add(std::make_shared<SharedImage>());

    struct Case
    {
        const char* name;
        DataList list;
        std::string message;
    };
    const Case cases[] = {
        {"stream", DataList{set.get(), &stream},
         "Cannot save Veltrano data: item 1 of 2 ('Live stream') cannot be written: it is of data kind 9, which the "
         "format does not hold (only image sets, tracking sequences, meshes and point clouds)."},
        {"null entry", DataList{nullptr, set.get()}, "Cannot save Veltrano data: item 0 of 2 is null."},
        {"empty image", DataList{&withEmptyImage},
         "Cannot save Veltrano data: item 0 of 1 ('holes') cannot be written: image 0 has no main-memory form and "
         "none could be made."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = {9, 8, 7};
        VeltranoFile file(bytes);
        LogCapture log;
        EXPECT_FALSE(file.save(c.list));
        EXPECT_EQ((std::vector<uint8_t>{9, 8, 7}), bytes);
        const auto lines = log.recordsAtLeast(3);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(4, lines[0].level);
        EXPECT_EQ("VeltranoFile", lines[0].category);
        EXPECT_EQ(c.message, lines[0].message);
    }
}

TEST(VeltranoFile, FilesOnDiskRoundTripAndFailuresLeaveOldFilesAlone)
{
    const auto dir = scratchDirectory("disk");
    const std::string path = (dir / "templates.vlo").string();
    auto set = makeImageSet(PixelType::Short, 3, 3);
    auto mesh = makeMesh(false, true);

    VeltranoFile file(path);
    ASSERT_TRUE(file.save({set.get(), mesh.get()}));
    auto loaded = VeltranoFile(path).load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(2u, loaded->size());
    expectSameItem(*set, *(*loaded)[0]);
    expectSameItem(*mesh, *(*loaded)[1]);

    // A refused save must not touch the file that is there.
    const std::vector<uint8_t> before = readFile(path);
    AnyStream stream;
    {
        LogCapture log;
        EXPECT_FALSE(file.save({&stream}));
        EXPECT_EQ(1u, log.recordsAtLeast(3).size());
    }
    EXPECT_EQ(before, readFile(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));

    {
        LogCapture log;
        const std::string missing = (dir / "no-such-dir" / "x.vlo").string();
        EXPECT_FALSE(VeltranoFile(missing).save({set.get()}));
        EXPECT_FALSE(VeltranoFile(missing).load());
        const auto lines = log.recordsAtLeast(3);
        ASSERT_EQ(2u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].message.find("Cannot save Veltrano data to '" + missing + "'"));
        EXPECT_NE(std::string::npos,
                  lines[1].message.find("Cannot load Veltrano data from '" + missing + "': the file cannot be read"));
    }

    // Damage on disk is reported with the file's name.
    std::vector<uint8_t> damaged = before;
    damaged[sections(damaged)[1].payload() + 3] ^= 0x10;
    const std::string damagedPath = (dir / "damaged.vlo").string();
    writeFile(damagedPath, damaged.data(), damaged.size());
    {
        LogCapture log;
        EXPECT_FALSE(VeltranoFile(damagedPath).load());
        const auto lines = log.recordsAtLeast(3);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u,
                  lines[0].message.rfind("Cannot load Veltrano data from '" + damagedPath + "': CRC-32 mismatch", 0))
            << lines[0].message;
    }
    std::filesystem::remove_all(dir);
}

// The image's texture was written after its memory copy, so the memory copy is stale: what is saved must be
// the texture's content, fetched to main memory first.
TEST(VeltranoFile, ImageHeldNewerOnTheGpuIsSavedFromSyncedMemory)
{
    for (PixelType type : {PixelType::UShort, PixelType::Float})
    {
        SCOPED_TRACE(pixelTypeName(type));
        auto image = makeImage(type, 6, 5, 2, 3, 1);
        auto texture = std::dynamic_pointer_cast<GlImage>(image->sync(typeid(GlImage)));
        ASSERT_TRUE(texture && texture->isValid());

        auto newer = MemImage::create(image->descriptor());
        fillElements(*newer, 99);
        if (type == PixelType::Float)
        {
            // The texture keeps only what a float texel holds; plain values avoid a signalling NaN being quietened.
            auto* values = static_cast<float*>(newer->rawPointer());
            for (size_t i = 0; i < newer->descriptor().numElements(); ++i)
                values[i] = 0.5f * static_cast<float>(i) - 7.0f;
        }
        ASSERT_TRUE(texture->upload(*newer));
        image->setDirty(typeid(GlImage));
        ASSERT_FALSE(image->isCurrent(typeid(MemImage)));

        SharedImageSet set("on the GPU");
        set.add(image);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(VeltranoFile(bytes).save({&set}));
        auto loaded = VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()));
        ASSERT_TRUE(loaded);
        auto* loadedSet = dynamic_cast<SharedImageSet*>((*loaded)[0]);
        ASSERT_TRUE(loadedSet);
        auto mem = loadedSet->get(0)->sharedMem();
        ASSERT_EQ(newer->storageSize(), mem->storageSize());
        EXPECT_EQ(0, std::memcmp(newer->rawPointer(), mem->rawPointer(), mem->storageSize()));
        EXPECT_EQ(image->descriptor(), loadedSet->get(0)->descriptor());
    }
}

// docs/vlo-format.md is enough to read the files: a reader written from it alone, in Python, parses what the
// library wrote, checks every CRC and finds the header fields and one image's pixels that this test expects.
TEST(VeltranoFile, IndependentPythonReaderAgrees)
{
    const auto dir = scratchDirectory("python");
    auto set = makeImageSet(PixelType::Double, 3, 3);
    auto sequence = makeTrackingSequence();
    auto mesh = makeMesh(true, true);
    auto cloud = makePointCloud(5, 5, 5);
    auto tracked = makeImageSet<TrackedSharedImageSet>(PixelType::HalfFloat, 4, 1);
    const std::string path = (dir / "sample.vlo").string();
    ASSERT_TRUE(VeltranoFile(path).save({set.get(), sequence.get(), mesh.get(), cloud.get(), tracked.get()}));

    const SharedImage& image = *tracked->get(2);
    const auto mem = image.sharedMem();
    const std::string pixels = (dir / "expected.raw").string();
    writeFile(pixels, mem->rawPointer(), mem->storageSize());
    const ImageDescriptor& d = image.descriptor();

    auto run = [&](const std::string& file)
    {
        const std::string reader = Testing::sourcePath("tests/host/vlo_reader.py");
        std::string command = std::string(VELTRANO_PYTHON) + " '" + reader + "' '" + file +
                              "' --version 1 --count 5 --kinds 1,3,4,5,2";
        for (Data* item :
             {static_cast<Data*>(set.get()), static_cast<Data*>(sequence.get()), static_cast<Data*>(mesh.get()),
              static_cast<Data*>(cloud.get()), static_cast<Data*>(tracked.get())})
            command += " --name '" + item->name() + "'";
        command += " --image 4 2 --descriptor " + std::to_string(static_cast<uint32_t>(d.pixelType)) + "," +
                   std::to_string(d.width) + "," + std::to_string(d.height) + "," + std::to_string(d.slices) + "," +
                   std::to_string(d.channels) + " --pixels '" + pixels + "'";
        return Testing::runCommand(command);
    };

    auto [status, output] = run(path);
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("CRCs good")) << output;

    // The reader is no rubber stamp: one flipped payload bit fails it on the CRC.
    std::vector<uint8_t> bytes = readFile(path);
    bytes[sections(bytes)[2].payload() + 40] ^= 0x01;
    const std::string damaged = (dir / "damaged.vlo").string();
    writeFile(damaged, bytes.data(), bytes.size());
    auto [damagedStatus, damagedOutput] = run(damaged);
    EXPECT_EQ(1, damagedStatus) << damagedOutput;
    EXPECT_NE(std::string::npos, damagedOutput.find("section 2: stored CRC-32")) << damagedOutput;
    std::filesystem::remove_all(dir);
}
