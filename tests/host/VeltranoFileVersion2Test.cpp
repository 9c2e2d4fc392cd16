// Version 2 of the native data file: what needs it (and what still writes version 1), the sets' properties,
// components and tracking, FFV1-compressed images, sets linked to their live image file (found beside a moved
// file, short or unfinished files read with one warning), unknown components skipped with one warning, and the
// independent Python reader following the links.
#include "Host/file/VeltranoFile.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/data/components/ImageInfoDataComponent.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "Host/file/VeltranoImage.h"
#include "Host/testing/RunCommand.h"
#include "Host/testing/TestPaths.h"
#include "VeltranoFileTestData.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

using namespace Veltrano;
using namespace Veltrano::VloTest;

namespace
{
    // Call it once per test and keep the result: a second call in the same test would delete the
    // files already written there.
    std::filesystem::path scratch()
    {
        return scratchFolder("veltrano-vlo2");
    }

    // Opening the stream truncates an existing file, so a test can write over the same path again
    // with a shorter content.
    void writeFile(const std::filesystem::path& path, const void* data, size_t size)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // The version sits at offset 8 of the file header, directly before the section count at 12.
    uint32_t versionOf(const std::vector<uint8_t>& bytes)
    {
        return readLe<uint32_t>(bytes, 8);
    }

    // Frames of 8-bit images whose first four bytes hold their number.
    std::shared_ptr<SharedImage> numberedImage(uint32_t number, int channels = 1)
    {
        // One channel is 16 x 8 = 128 bytes, the frame size that the file size checks below count
        // with.
        auto mem = MemImage::create(ImageDescriptor(PixelType::UByte, 16, 8, 1, channels));
        auto* p = static_cast<uint8_t*>(mem->rawPointer());
        // Each byte depends on its position and on the frame number, modulo 256: byte 37 of frame
        // 3 is 37 * 7 + 3 = 262, stored as 6. Frames thus differ over their whole area and not
        // only in the number.
        for (size_t i = 0; i < mem->storageSize(); ++i)
            p[i] = static_cast<uint8_t>(i * 7 + number);
        // The number goes in after the pattern, which would otherwise overwrite it. The tests copy
        // these four bytes back out to see which frame they were given.
        std::memcpy(p, &number, 4);
        return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
    }

    // A live image file of `frames` numbered frames, closed unless `finished` is false.
    void writeBin(const std::filesystem::path& path, int frames, bool finished = true)
    {
        // The set passed to startSaveAsync() holds one image of the same shape as the frames. It
        // does not count as a frame: the Python reader finds 25 frames in a file written with 25.
        SharedImageSet header("live");
        header.add(numberedImage(0));
        std::ofstream out(path, std::ios::binary);
        // The writer is declared after the stream and is therefore destroyed before it, so the
        // stream outlives the writer that was handed it.
        VeltranoImage writer;
        writer.startSaveAsync(&header, out);
        std::vector<double> timestamps;
        for (int i = 0; i < frames; ++i)
        {
            // The live file's own timestamps run 0, 0.5, 1.0 and so on, while windowedSet() uses
            // 100, 101, 102. A loaded timestamp therefore tells which of the two files it came
            // from.
            writer.addFrameAsync(*numberedImage(static_cast<uint32_t>(i))->mem(), out, 0.5 * i);
            timestamps.push_back(0.5 * i);
        }
        // The full list of timestamps is handed over only on closing, so an unfinished file ends
        // after its last frame.
        if (finished)
            writer.closeAsync(out, timestamps);
    }

    // A set as a live export leaves it: every frame recorded, the older ones windowed out of memory (they share
    // frame 0's pixels), the path of the live image file in the properties.
    std::unique_ptr<SharedImageSet> windowedSet(const std::string& binPath, int frames, int kept)
    {
        auto set = std::make_unique<SharedImageSet>("Live US");
        set->setModality(Data::MODALITY_ULTRASOUND);
        // This property names the live image file. The path alone does not make a saved set a
        // link: a set whose frames all have their own pixels is still written with them.
        set->properties()->setParam("liveRecordingPath", binPath);
        for (int i = 0; i < frames; ++i)
        {
            auto image = numberedImage(static_cast<uint32_t>(i));
            image->setModality(Data::MODALITY_ULTRASOUND);
            set->add(image);
            set->setTimestamp(100.0 + i, i);
            // Each new frame pushes one older frame out of the window. With 25 frames and 10 kept,
            // the last round gives k = 25 - 1 - 10 = 14, so frames 1 to 14 share frame 0's pixels
            // and frames 15 to 24 keep their own. Frame 0 is left alone because the others point
            // at its memory, and a negative `kept` turns the windowing off.
            const int k = set->size() - 1 - kept;
            if (kept >= 0 && k >= 1)
                set->get(k)->assign(set->get(0)->sharedMem());
        }
        return set;
    }

    // Returns the exit status and the output of the Python reader. The paths are in single quotes,
    // so they may hold spaces but no single quote; the options are not quoted, so several can be
    // passed in one string.
    std::pair<int, std::string> runReader(const std::string& file, const std::string& options)
    {
        const std::string command = std::string(VELTRANO_PYTHON) + " '" +
                                    Testing::sourcePath("tests/host/vlo_reader.py") + "' '" + file + "' " + options;
        return Testing::runCommand(command);
    }

    // A component whose id the loader does not know, though it can be saved like the others. It
    // has no state of its own, so assignment has nothing to copy. The id is the text that the
    // warning must contain.
    class UnregisteredComponent : public DataComponent<UnregisteredComponent>
    {
    public:
        UnregisteredComponent() = default;
        UnregisteredComponent(const UnregisteredComponent& other) : DataComponent<UnregisteredComponent>(other) {}
        UnregisteredComponent& operator=(const UnregisteredComponent&) { return *this; }
        std::string id() const override { return "Test.NobodyKnowsMe"; }
    };
}

TEST(VeltranoFileVersion2, VersionOneStaysForItemsThatNeedNoMore)
{
    auto plain = makeImageSet(PixelType::UShort, 1, 1);
    auto tracked = makeImageSet<TrackedSharedImageSet>(PixelType::UByte, 3, 1);
    auto sequence = makeTrackingSequence();
    std::vector<uint8_t> bytes;
    VeltranoFile file(bytes);
    // The tracked set comes from the same builder call that the cases below use. It gives version
    // 1 here, so a version 2 there can only come from the one change each case makes.
    ASSERT_TRUE(file.save({plain.get(), tracked.get(), sequence.get()}));
    EXPECT_EQ(1u, versionOf(bytes));

    // Compression alone does not need version 2 when no image is 8-bit.
    file.setCompression(true);
    // The tracked set is left out because its images are 8-bit, and together with compression they
    // would raise the version.
    ASSERT_TRUE(file.save({plain.get(), sequence.get()}));
    EXPECT_EQ(1u, versionOf(bytes));

    // One reason for version 2: a change to make to the set, and whether to save with compression.
    // Only the last row compresses, and it leaves the set as it is.
    struct Case
    {
        const char* name;
        std::function<void(TrackedSharedImageSet&)> change;
        bool compress;
    };
    const Case cases[] = {
        {"a property", [](TrackedSharedImageSet& s) { s.properties()->setParam("StreamMetaData", 3); }, false},
        {"topDown false", [](TrackedSharedImageSet& s) { s.properties()->setParam("topDown", false); }, false},
        {"a set component", [](TrackedSharedImageSet& s) { s.components().getOrCreate<ImageInfoDataComponent>(); },
         false},
        {"an image component", [](TrackedSharedImageSet& s) { s.components(1).add(std::make_unique<TimestampDataComponent>(1, 2)); },
         false},
        {"tracking", [](TrackedSharedImageSet& s) { s.addTracking(makeTrackingSequence()); }, false},
        {"use timestamps", [](TrackedSharedImageSet& s) { s.setUseTimestamps(true); }, false},
        {"compression of 8-bit images", [](TrackedSharedImageSet&) {}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh set for each case keeps the changes from adding up, which would hide a case that
        // does not raise the version by itself.
        auto set = makeImageSet<TrackedSharedImageSet>(PixelType::UByte, 3, 1);
        c.change(*set);
        VeltranoFile two(bytes);
        two.setCompression(c.compress);
        // One item that needs version 2 raises the version of the whole file. The plain set is
        // saved in front of it to show that an item with no need of version 2 still reads back the
        // same from such a file.
        ASSERT_TRUE(two.save({plain.get(), set.get()}));
        EXPECT_EQ(2u, versionOf(bytes));
        auto loaded = VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()));
        ASSERT_TRUE(loaded);
        // The same buffer has been saved to several times by now, so a count of two also shows
        // that a save replaces its content and does not append.
        ASSERT_EQ(2u, loaded->size());
        expectSameItem(*plain, *(*loaded)[0]);
        expectSameItem(*set, *(*loaded)[1]);
    }
}

TEST(VeltranoFileVersion2, PropertiesComponentsAndTrackingRoundTrip)
{
    auto set = makeImageSet<TrackedSharedImageSet>(PixelType::Float, 1, 1);
    // There is no file at this path, but the frames all have their own pixels, so the set is saved
    // whole. The check for an empty log below would fail if the load went looking for the file.
    set->properties()->setParam("liveRecordingPath", std::string("/nowhere/at/all.bin"));
    set->properties()->setParam("topDown", false);
    set->properties()->addSubProperties("StreamMetaData")->setParam("probe", std::string("C5-2"));
    auto& info = set->components().getOrCreate<ImageInfoDataComponent>();
    info.setModality(4);
    info.setDate("20261212");
    info.setTime("231501.250000");
    info.setTimezone("+0100");
    // Images 0 and 2 get a component and image 1 gets none, so a reader that packed them together
    // would put the second one at the wrong index. The first value needs more than 32 bits.
    set->components(0).add(std::make_unique<TimestampDataComponent>(1234567890123ull, 42ull));
    set->components(2).add(std::make_unique<TimestampDataComponent>(7ull, 8ull));
    set->addTracking(makeTrackingSequence(5));
    // A sequence with no samples and an empty name is the smallest one there is, and it must still
    // count as a second tracking entry.
    auto second = makeTrackingSequence(0);
    second->setName("");
    set->addTracking(std::move(second));
    set->setUseTimestamps(true);

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(VeltranoFile(bytes).save({set.get()}));
    ASSERT_EQ(2u, versionOf(bytes));
    // The capture starts after the save, so it sees only what the load logs. No record of any
    // level is allowed here, not only no warning.
    LogCapture log;
    auto loaded = VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(log.records().empty());
    auto* back = dynamic_cast<TrackedSharedImageSet*>((*loaded)[0]);
    ASSERT_NE(back, nullptr);
    expectSameItem(*set, *back);
    // Properties and components need their own checks, since expectSameItem() does not look at
    // them.
    EXPECT_EQ(*set->properties(), *back->properties());
    auto* backInfo = back->components().get<ImageInfoDataComponent>();
    ASSERT_NE(backInfo, nullptr);
    EXPECT_EQ(4, backInfo->modality());
    EXPECT_EQ("20261212", backInfo->date());
    EXPECT_EQ("231501.250000", backInfo->time());
    EXPECT_EQ("+0100", backInfo->timezone());
    // There is one entry per image, including image 1, whose entry is empty.
    ASSERT_EQ(3u, back->elementwiseComponents().size());
    auto* stamp = back->components(0).get<TimestampDataComponent>();
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(1234567890123ull, stamp->device);
    EXPECT_EQ(42ull, stamp->arrival);
    EXPECT_TRUE(back->components(1).empty());
    ASSERT_NE(back->components(2).get<TimestampDataComponent>(), nullptr);
    EXPECT_EQ(8ull, back->components(2).get<TimestampDataComponent>()->arrival);
    ASSERT_EQ(2, back->numTracking());
    // The tracking sequences are compared one by one, in the order they were added, because
    // expectSameItem() leaves them out for a set.
    expectSameItem(*set->tracking(0), *back->tracking(0));
    expectSameItem(*set->tracking(1), *back->tracking(1));
    EXPECT_TRUE(back->useTimestamps());
}

TEST(VeltranoFileVersion2, UnknownComponentsAreSkippedWithOneWarning)
{
    auto set = makeImageSet(PixelType::UByte, 1, 1);
    // The unknown component is added twice, to the set and to image 0, yet the load may warn only
    // once.
    set->components().add(std::make_unique<UnregisteredComponent>());
    set->components(0).add(std::make_unique<UnregisteredComponent>());
    // This known component is stored behind the unknown ones, so it reads back correctly only if
    // the loader steps over exactly the unknown bytes.
    set->components(1).add(std::make_unique<TimestampDataComponent>(5, 6));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(VeltranoFile(bytes).save({set.get()}));
    LogCapture log;
    auto loaded = VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(1u, log.records().size());
    // Level 3 is what these tests count as a warning.
    EXPECT_EQ(3, log.records()[0].level);
    EXPECT_NE(std::string::npos, log.records()[0].message.find("Test.NobodyKnowsMe")) << log.records()[0].message;
    auto* back = dynamic_cast<SharedImageSet*>((*loaded)[0]);
    ASSERT_NE(back, nullptr);
    expectSameItem(*set, *back);
    // The unknown component is dropped and leaves nothing in its place, while the known one on
    // image 1 is still there.
    EXPECT_TRUE(back->components().empty());
    EXPECT_NE(back->components(1).get<TimestampDataComponent>(), nullptr);
}

TEST(VeltranoFileVersion2, CompressionStoresFfv1ThatDecodesToTheSource)
{
    auto set = std::make_unique<SharedImageSet>("compressed");
    // Covers all four channel counts for 8-bit images, two channels among them, which
    // everyKindRows() does not have.
    for (int channels : {1, 2, 3, 4})
        set->add(numberedImage(static_cast<uint32_t>(channels), channels));
    set->add(makeImage(PixelType::UShort, 6, 5, 1, 1, 3)); // stays raw
    set->add(makeImage(PixelType::UByte, 6, 5, 2, 1, 4));  // a volume stays raw

    std::vector<uint8_t> raw, compressed;
    // Saved without compression, the same set stays at version 1, so the version 2 below is due to
    // compression alone.
    ASSERT_TRUE(VeltranoFile(raw).save({set.get()}));
    VeltranoFile file(compressed);
    file.setCompression(true);
    ASSERT_TRUE(file.save({set.get()}));
    EXPECT_EQ(1u, versionOf(raw));
    EXPECT_EQ(2u, versionOf(compressed));
    auto loaded = VeltranoFile::load(ByteBufferView(compressed.data(), compressed.size()));
    ASSERT_TRUE(loaded);
    // The comparison is byte for byte, so the compression has to be lossless.
    expectSameItem(*set, *(*loaded)[0]);

    const std::filesystem::path dir = scratch();
    const std::string path = (dir / "compressed.vlo").string();
    // The Python reader takes a path, so the buffer has to be written to disk first. It is a
    // second opinion on how each image was stored, which the load through the library does not
    // show.
    writeFile(path, compressed.data(), compressed.size());
    auto [status, output] = runReader(path, "--summary");
    ASSERT_EQ(0, status) << output;
    const QJsonObject item =
        QJsonDocument::fromJson(QByteArray::fromStdString(output)).object()["items"].toArray()[0].toObject();
    const QJsonArray encodings = item["encodings"].toArray();
    ASSERT_EQ(6, encodings.size()) << output;
    // The encodings come in image order: 1 for the four compressed images, 0 for the 16-bit image
    // and the volume, which stay raw.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(i < 4 ? 1 : 0, encodings[i].toInt()) << "image " << i;
    std::filesystem::remove_all(dir);
}

TEST(VeltranoFileVersion2, AWindowedLiveSetIsSavedAsALinkAndLoadsItsFramesFromTheBin)
{
    const std::filesystem::path dir = scratch();
    const std::string bin = (dir / "rec-R1.bin").string();
    writeBin(bin, 25);
    // Frames 1 to 14 have lost their own pixels in memory, so a load that returns the right number
    // for each of them must have read the live image file.
    auto windowed = windowedSet(bin, 25, 10);
    // This set names the same live file but has all six frames in memory, so it must be saved with
    // its pixels. It also shows that a link in front of it does not disturb the next item.
    auto whole = windowedSet(bin, 6, -1);
    whole->setName("Whole");

    const std::string path = (dir / "rec.vlo").string();
    ASSERT_TRUE(VeltranoFile(path).save({windowed.get(), whole.get()}));
    // The linked set holds no pixels: the file is far smaller than its 25 frames of 128 bytes.
    const auto bytes = readFile(path);
    EXPECT_EQ(2u, versionOf(bytes));
    const auto secs = sections(bytes);
    ASSERT_EQ(2u, secs.size());
    // The linked section must be below 25 * 128 = 3200 bytes, and the whole set's section above 6
    // * 128 = 768.
    EXPECT_LT(secs[0].length, 25u * 128u);
    EXPECT_GT(secs[1].length, 6u * 128u);

    // `found`: the file the frames come from when it is not the stored one, which an info line names.
    auto check = [&](const std::string& file, size_t expectedWarnings, int frames, const std::string& found = "")
    {
        LogCapture log;
        auto loaded = VeltranoFile(file).load();
        // A failed ASSERT in here leaves only the lambda, so the later checks of the test still
        // run.
        ASSERT_TRUE(loaded);
        EXPECT_EQ(expectedWarnings, log.recordsAtLeast(3).size());
        EXPECT_EQ(found.empty() ? 0 : 1, log.countContaining("its frames are read from '" + found + "'"));
        auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
        ASSERT_NE(set, nullptr);
        // The last call expects 0 frames: the set is still there, only empty, and the load as a
        // whole succeeds.
        ASSERT_EQ(frames, set->size());
        for (int i = 0; i < frames; ++i)
        {
            uint32_t number = 0;
            std::memcpy(&number, set->get(i)->mem()->rawPointer(), 4);
            EXPECT_EQ(static_cast<uint32_t>(i), number);
            // The value is the data file's 100 + i and not the live file's 0.5 * i, so only the
            // pixels are taken from the live file.
            EXPECT_EQ(100.0 + i, set->timestamp(i));
            EXPECT_EQ(Data::MODALITY_ULTRASOUND, set->get(i)->modality());
        }
        // The properties must equal those that were saved, so the stored path stays as it was even
        // when the frames were read from another place.
        EXPECT_EQ(*windowed->properties(), *set->properties());
        expectSameItem(*whole, *(*loaded)[1]);
    };
    // The live file is at its stored path, so nothing is logged as a warning and no other place is
    // named.
    check(path, 0, 25);

    auto [status, output] = runReader(path, "--summary");
    ASSERT_EQ(0, status) << output;
    const QJsonArray items = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object()["items"].toArray();
    ASSERT_EQ(2, items.size()) << output;
    const QJsonObject linked = items[0].toObject();
    EXPECT_EQ(QString::fromStdString(bin), linked["link"].toString());
    EXPECT_EQ(25, linked["bin_frames"].toInt());
    EXPECT_EQ(25, linked["images"].toInt());
    for (int i = 0; i < 25; ++i)
    {
        EXPECT_EQ(i, linked["numbers"].toArray()[i].toInt());
        EXPECT_EQ(100.0 + i, linked["timestamps"].toArray()[i].toDouble());
    }
    // The second set has the path among its properties too, but it was saved with its pixels, so
    // the reader reports no link.
    EXPECT_TRUE(items[1].toObject()["link"].isNull());

    // Moved with its live image file: the link is found beside the data file.
    const std::filesystem::path moved = dir / "moved";
    std::filesystem::create_directories(moved);
    std::filesystem::rename(path, moved / "rec.vlo");
    // After this nothing is left at the stored path, so the frames can only be found in the data
    // file's new folder.
    std::filesystem::rename(bin, moved / "rec-R1.bin");
    const std::string beside = (moved / "rec-R1.bin").string();
    check((moved / "rec.vlo").string(), 0, 25, beside);

    // An unfinished or short live image file gives its frames with one warning.
    writeBin(moved / "rec-R1.bin", 20, false);
    check((moved / "rec.vlo").string(), 1, 20, beside);
    writeBin(moved / "rec-R1.bin", 12, true);
    check((moved / "rec.vlo").string(), 1, 12, beside);
    // With the live file gone the linked set loads empty with one warning, and the whole set
    // behind it must still be complete.
    std::filesystem::remove(moved / "rec-R1.bin");
    check((moved / "rec.vlo").string(), 1, 0);
    std::filesystem::remove_all(dir);
}

// A linked set reads what its live image file still holds and says what it could not: the load hands the caller
// one line for every live image file whose frames are not all there. A frame lost in the middle costs only
// itself; the frames after it keep their own number, timestamp and modality.
TEST(VeltranoFileVersion2, ALinkedSetKeepsTheIntactFramesOfItsLiveImageFile)
{
    const std::filesystem::path dir = scratch();
    const std::filesystem::path bin = dir / "rec-R1.bin";
    writeBin(bin, 61);
    // The intact bytes are kept so that every case below can start from the same file.
    const std::vector<uint8_t> good = readFile(bin);
    auto windowed = windowedSet(bin.string(), 61, 10);
    const std::string vlo = (dir / "rec.vlo").string();
    ASSERT_TRUE(VeltranoFile(vlo).save({windowed.get()}));

    // Where frame 5's section begins: past the file header, the header section and frames 0 to 4 with their
    // pixels, whose count ends each frame's payload.
    size_t frame5 = 12;
    for (int s = 0; s < 6; ++s)
    {
        // Round 0 passes the header section, which has no pixels, and rounds 1 to 5 pass frames 0
        // to 4. The pixel bytes are not part of the section's length and have to be added
        // separately.
        const uint64_t length = readLe<uint64_t>(good, frame5 + 4);
        const uint64_t pixels = s > 0 ? readLe<uint64_t>(good, frame5 + 12 + 74) : 0;
        frame5 += 12 + length + 4 + pixels;
    }
    // Confirms that the walk ended on a frame section whose first payload field is the number 5. A
    // change in the layout stops the test here, before it damages the wrong bytes.
    ASSERT_EQ(17u, readLe<uint32_t>(good, frame5));
    ASSERT_EQ(5u, readLe<uint32_t>(good, frame5 + 12));

    std::vector<int> all, allBut5, first5{0, 1, 2, 3, 4};
    for (int i = 0; i < 61; ++i)
    {
        all.push_back(i);
        if (i != 5)
            allBut5.push_back(i);
    }
    // One state of the live file, with the frames that must survive and the beginning of the
    // warning. The frames are original numbers, so a gap in the list stands for a lost frame.
    struct Case
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;  // none: the file is removed
        std::vector<int> frames;
        std::string warning;  // empty: no warning, and the load is whole
    };
    const std::string binName = "The live image file '" + bin.string() + "' of 'Live US' ";
    const Case cases[] = {
        {"as written", [](std::vector<uint8_t>&) {}, all, ""},
        {"a flip in frame 5's section", [&](std::vector<uint8_t>& b) { b[frame5 + 20] ^= 0x01; }, allBut5,
         binName + "is damaged; read 60 of its 61 frames: frame 5 is damaged at offset " + std::to_string(frame5) +
             " (CRC-32 mismatch"},
        {"a cut inside frame 5", [&](std::vector<uint8_t>& b) { b.resize(frame5 + 40); }, first5,
         binName + "is unfinished; read 5 of its 61 frames"},
        {"a flip in the magic's byte 2", [](std::vector<uint8_t>& b) { b[2] ^= 0x01; }, {},
         binName + "cannot be read as a live image file (wrong magic at offset 2"},
        {"missing", nullptr, {},
         binName + "cannot be found; read 0 of its 61 frames"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case damages a new copy, so the damage of one does not carry over to the next. The
        // file itself is written anew from that copy.
        std::vector<uint8_t> bytes = good;
        if (c.damage)
        {
            c.damage(bytes);
            writeFile(bin, bytes.data(), bytes.size());
        }
        else
            std::filesystem::remove(bin);
        LogCapture log;
        std::vector<std::string> incomplete;
        // Starts with a value other than None, so the check after the load shows that a successful
        // load sets it.
        VeltranoFile::LoadError error = VeltranoFile::LoadError::InvalidValue;
        auto loaded = VeltranoFile(vlo).load(-1, &error, &incomplete);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(VeltranoFile::LoadError::None, error);
        auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(static_cast<int>(c.frames.size()), set->size());
        // k is the position in the loaded set and c.frames[k] the number the frame was recorded
        // with. With frame 5 lost, position 5 holds frame 6 and must carry timestamp 106.
        for (size_t k = 0; k < c.frames.size(); ++k)
        {
            uint32_t number = 0;
            std::memcpy(&number, set->get(static_cast<int>(k))->mem()->rawPointer(), 4);
            EXPECT_EQ(static_cast<uint32_t>(c.frames[k]), number);
            EXPECT_EQ(100.0 + c.frames[k], set->timestamp(static_cast<int>(k)));
            EXPECT_EQ(Data::MODALITY_ULTRASOUND, set->get(static_cast<int>(k))->modality());
        }
        const auto warnings = log.recordsAtLeast(3);
        ASSERT_EQ(c.warning.empty() ? 0u : 1u, warnings.size());
        ASSERT_EQ(c.warning.empty() ? 0u : 1u, incomplete.size());
        if (!c.warning.empty())
        {
            EXPECT_EQ(3, warnings[0].level);
            // The message must begin with the expected text. What follows it is left open, such as
            // the rest of the CRC details.
            EXPECT_EQ(0u, warnings[0].message.find(c.warning)) << warnings[0].message;
            // The caller gets the same sentence as the log, only without the full stop at the end.
            EXPECT_EQ(warnings[0].message, incomplete[0] + ".");
        }
    }

    // A link stored relative to the recording's working directory is found relative to the data file's folder,
    // wherever the loading process runs.
    std::filesystem::create_directories(dir / "sub");
    writeBin(dir / "sub" / "rec-R1.bin", 61);
    auto relative = windowedSet("sub/rec-R1.bin", 61, 10);
    const std::string relativeVlo = (dir / "relative.vlo").string();
    ASSERT_TRUE(VeltranoFile(relativeVlo).save({relative.get()}));
    // If the file could also be reached from the test's working directory, the load might succeed
    // without looking in the data file's folder, and the test would prove nothing.
    ASSERT_FALSE(std::filesystem::exists("sub/rec-R1.bin"));
    LogCapture log;
    std::vector<std::string> incomplete;
    auto loaded = VeltranoFile(relativeVlo).load(-1, nullptr, &incomplete);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(61, dynamic_cast<SharedImageSet&>(*(*loaded)[0]).size());
    // Finding the file in another place is not a loss: all 61 frames are there, so the caller gets
    // no line and only the message below is logged.
    EXPECT_TRUE(incomplete.empty());
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
    EXPECT_EQ(1, log.countContaining("The live image file 'sub/rec-R1.bin' of 'Live US' is not at its stored path; "
                                     "its frames are read from '" +
                                     (dir / "sub/rec-R1.bin").string() + "'."));
    std::filesystem::remove_all(dir);
}

TEST(VeltranoFileVersion2, DamagedVersion2FieldsAreRejected)
{
    auto set = makeImageSet(PixelType::UByte, 1, 1);
    // Any property is enough to make this a version 2 file, and the fields damaged below are
    // tested in that form.
    set->properties()->setParam("x", 1);
    std::vector<uint8_t> good;
    ASSERT_TRUE(VeltranoFile(good).save({set.get()}));
    ASSERT_EQ(2u, versionOf(good));
    // The offsets are taken from the intact file. They hold for each damaged copy because the
    // damage replaces one byte and never changes a size.
    const Section s = sections(good)[0];
    const size_t image = firstImageOffset(good, s);

    // One byte to overwrite and the error it must lead to. Without a reason the load has to fail,
    // but the row does not say with which error.
    struct Damage
    {
        const char* name;
        size_t at;
        uint8_t value;
        std::optional<VeltranoFile::LoadError> reason;
    };
    // The images are 5 x 4 with one byte per element, so the byte count at offset 74 is 20 and its
    // low byte becomes 19. The last row writes to the low byte of the flags, which come after the
    // name, 128 bytes and the modality, 8 bytes before the first image.
    const Damage rows[] = {
        {"encoding 2", image + 73, 2, VeltranoFile::LoadError::InvalidValue},
        {"raw byte count off by one", image + 74, 19, VeltranoFile::LoadError::InvalidValue},
        {"linked flag on a set without a path", s.payload() + readLe<uint32_t>(good, s.payload()) + 4 + 128 + 4, 3,
         std::nullopt},
    };
    for (const Damage& d : rows)
    {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> bytes = good;
        bytes[d.at] = d.value;
        // Without a matching CRC the load would fail on the checksum and never reach the damaged
        // field.
        fixCrc(bytes, s);
        LogCapture log;
        VeltranoFile::LoadError error;
        EXPECT_FALSE(VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()), -1, &error));
        if (d.reason)
        {
            EXPECT_EQ(*d.reason, error);
        }
        // A rejected file is logged exactly once, at whatever level.
        EXPECT_EQ(1u, log.records().size());
    }
}
