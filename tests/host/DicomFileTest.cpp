// DICOM writing of image sets: each Secondary Capture layout checked by dciodvfy (dicom3tools) and read back by
// pydicom, both independent of the writer; later sets in files of their own; refused layouts with their reason;
// tracking left out with one warning.
#include "Host/file/DicomFile.h"

#include "Host/core/LogCapture.h"
#include "Host/data/components/ImageInfoDataComponent.h"
#include "Host/image/MemImage.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/testing/RunCommand.h"
#include "Host/testing/TestPaths.h"
#include "Host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace Veltrano;
namespace fs = std::filesystem;

namespace
{
    // Gives each test an empty directory of its own: the process id keeps test programs running
    // side by side apart, the test name keeps tests within one program apart. Anything left under
    // the same name is deleted first. It needs a running test, since current_test_info() is null
    // outside one. The caller removes the directory.
    fs::path scratch()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        auto dir = fs::temp_directory_path() / ("veltrano-dicom-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }

    std::pair<int, std::string> run(const std::string& command)
    {
        return Testing::runCommand(command);
    }

    // Builds an ultrasound set of 7 by 5 images. The object is really a TrackedSharedImageSet
    // behind the base pointer, which the layout test relies on when it casts back to add tracking.
    std::unique_ptr<SharedImageSet> makeSet(PixelType type, int channels, int frames, int slices = 1)
    {
        auto set = std::make_unique<TrackedSharedImageSet>("Sweep");
        set->setModality(Data::MODALITY_ULTRASOUND);
        for (int f = 0; f < frames; ++f)
        {
            auto mem = MemImage::create(ImageDescriptor(type, 7, 5, slices, channels));
            auto* p = static_cast<uint8_t*>(mem->rawPointer());
            // The loop runs over bytes, not pixels, so 16-bit and float images are filled through
            // their single bytes. Values wrap at 256 and differ between frames: frame 0 starts 1,
            // 14, 27 and frame 1 starts 30, 43, 56, so swapped frames or shifted bytes show in the
            // comparison.
            for (size_t i = 0; i < mem->storageSize(); ++i)
                p[i] = static_cast<uint8_t>(i * 13 + f * 29 + 1);
            set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
            // The quadratic term makes the spacing uneven: four frames get 12.5, 12.541, 12.584
            // and 12.629, with gaps of 0.041, 0.043 and 0.045. Times rebuilt from one constant
            // frame interval would not match. The frame must be added first, since the time is set
            // by its index.
            set->setTimestamp(12.5 + 0.04 * f + 0.001 * f * f, f);
        }
        return set;
    }

    // Writes the frames back to back with no header, as the reference for the pixel comparison.
    // The stream closes when the function returns, so the file is complete before the command that
    // names it runs.
    std::string rawPixels(const SharedImageSet& set, const fs::path& file)
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < set.size(); ++i)
        {
            auto mem = set.get(i)->sharedMem();
            out.write(static_cast<const char*>(mem->rawPointer()), static_cast<std::streamsize>(mem->storageSize()));
        }
        return file.string();
    }

    // No error lines from dciodvfy; warnings about optional attributes are allowed.
    void expectValid(const std::string& file)
    {
        auto [status, output] = run("dciodvfy '" + file + "'");
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_EQ(std::string::npos, line.find("Error")) << line << "\n" << output;
    }
}

TEST(DicomFile, EverySecondaryCaptureLayoutIsValidAndReadsBack)
{
    struct Case
    {
        const char* name;
        PixelType type;
        int channels;
        const char* sopClass;
    };
    const Case cases[] = {
        {"8-bit gray", PixelType::UByte, 1, "Multi-frame Grayscale Byte Secondary Capture Image Storage"},
        {"16-bit gray", PixelType::UShort, 1, "Multi-frame Grayscale Word Secondary Capture Image Storage"},
        {"8-bit RGB", PixelType::UByte, 3, "Multi-frame True Color Secondary Capture Image Storage"},
    };
    const fs::path dir = scratch();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Four frames of 5 rows and 7 columns: the numbers passed to the check script below must
        // follow any change here or in makeSet.
        auto set = makeSet(c.type, c.channels, 4);
        auto& info = set->components().getOrCreate<ImageInfoDataComponent>();
        info.setDate("20261213");
        info.setTime("001502.123456");
        info.setTimezone("+0100");
        // One sequence that the file cannot hold, there to bring out the warning counted after the
        // save.
        dynamic_cast<TrackedSharedImageSet&>(*set).addTracking(std::make_unique<TrackingSequence>("probe"));
        const std::string path = (dir / (std::string(c.name) + ".dcm")).string();
        std::string reason;
        LogCapture log;
        ASSERT_TRUE(DicomFile::save(DataList{set.get()}, path, reason)) << reason;
        EXPECT_EQ(1, log.countContaining("1 tracking sequence is left out"));
        // The data is written under a temporary name ending in .part, which must be gone once the
        // save has succeeded.
        EXPECT_FALSE(fs::exists(path + ".part"));
        expectValid(path);

        std::ostringstream timestamps;
        // The stream's default six significant digits are just enough for these times, as in
        // 12.541; longer values would be rounded before the script sees them.
        for (int i = 0; i < set->size(); ++i)
            timestamps << (i ? "," : "") << set->timestamp(i);
        // The paths stand in single quotes because the case names, and so the file names, contain
        // spaces.
        const std::string command = "/usr/bin/python3 '" + Testing::sourcePath("tests/host/dicom_check.py") + "' '" +
                                    path + "' --frames 4 --rows 5 --columns 7 --modality US --study-date 20261213" +
                                    " --study-time 001502.123456 --timestamps " + timestamps.str() + " --pixels '" +
                                    rawPixels(*set, dir / "raw") + "'";
        auto [status, output] = run(command);
        EXPECT_EQ(0, status) << output;
        EXPECT_NE(std::string::npos, output.find(c.sopClass)) << output;
    }
    fs::remove_all(dir);
}

TEST(DicomFile, LaterSetsGoToFilesOfTheirOwnAndModalitiesMap)
{
    const fs::path dir = scratch();
    auto first = makeSet(PixelType::UByte, 1, 2);
    auto second = makeSet(PixelType::UByte, 3, 3);
    second->setModality(Data::MODALITY_CT);
    auto third = makeSet(PixelType::UShort, 1, 1);
    third->setModality(Data::MODALITY_VIDEO);
    std::string reason;
    ASSERT_TRUE(DicomFile::save(DataList{first.get(), second.get(), third.get()}, (dir / "rec.dcm").string(), reason))
        << reason;
    // The first set keeps the requested name and later ones get their position before the
    // extension. Video has no code of its own here and comes out as OT.
    const std::pair<const char*, std::string> files[] = {{"rec.dcm", "US"}, {"rec_1.dcm", "CT"}, {"rec_2.dcm", "OT"}};
    for (const auto& [name, modality] : files)
    {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(dir / name));
        expectValid((dir / name).string());
        auto [status, output] = run("/usr/bin/python3 -c \"import pydicom; print(pydicom.dcmread('" +
                                    (dir / name).string() + "').Modality)\"");
        // Python's print ends the line, hence the newline in the expected text.
        EXPECT_EQ(modality + "\n", output);
    }
    fs::remove_all(dir);
}

// A disk that fills as the last bytes leave the buffer (here /dev/full under a file's temporary name) used to
// give a cut file under its name and success: DCMTK's close flushes them unchecked. And a later set that failed
// left the earlier sets' files behind a save that reported failure. A save now leaves all of its files whole or
// none, and an older file under the name stays.
TEST(DicomFile, AWriteThatFailsAnywhereLeavesNoneOfTheSavesFiles)
{
    struct Row
    {
        const char* name;
        const char* full;  // the temporary name that /dev/full stands in for
    };
    // Both rows save the same two sets; only the file that hits the full disk changes. In the
    // second row the first set's file meets no such obstacle, yet it must not replace the older
    // rec.dcm.
    for (const Row& row : {Row{"the only file", "rec.dcm.part"}, Row{"a later set's file", "rec_1.dcm.part"}})
    {
        SCOPED_TRACE(row.name);
        const fs::path dir = scratch();
        {
            std::ofstream older(dir / "rec.dcm");
            older << "older";
        }
        // Opening the temporary name follows the link to /dev/full, where writes fail with "No
        // space left on device". The link must exist before the save.
        fs::create_symlink("/dev/full", dir / row.full);
        auto first = makeSet(PixelType::UByte, 1, 2);
        auto second = makeSet(PixelType::UByte, 1, 1);
        std::string reason;
        EXPECT_FALSE(DicomFile::save(DataList{first.get(), second.get()}, (dir / "rec.dcm").string(), reason));
        EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir))
            left.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order. The list must hold neither the link nor any
        // other .part file.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, std::vector<std::string>{"rec.dcm"});
        std::ifstream older(dir / "rec.dcm");
        std::string text;
        older >> text;
        EXPECT_EQ(text, "older");
        fs::remove_all(dir);
    }
}

TEST(DicomFile, LayoutsNoClassHoldsAreRefusedWithTheirReason)
{
    const fs::path dir = scratch();
    struct Case
    {
        const char* name;
        PixelType type;
        int channels;
        int slices;
    };
    for (const Case& c : {Case{"4 channels", PixelType::UByte, 4, 1}, Case{"2 channels", PixelType::UByte, 2, 1},
                          Case{"16-bit colour", PixelType::UShort, 3, 1}, Case{"float", PixelType::Float, 1, 1},
                          Case{"a volume", PixelType::UByte, 1, 3}})
    {
        SCOPED_TRACE(c.name);
        // The valid set comes first, so the check that no file exists also shows that a refused
        // later set keeps the earlier one from being written under its name.
        auto good = makeSet(PixelType::UByte, 1, 2);
        auto bad = makeSet(c.type, c.channels, 2, c.slices);
        std::string reason;
        const std::string path = (dir / "refused.dcm").string();
        EXPECT_FALSE(DicomFile::save(DataList{good.get(), bad.get()}, path, reason));
        EXPECT_NE(std::string::npos, reason.find("8-bit or 16-bit gray and 8-bit RGB")) << reason;
        EXPECT_FALSE(fs::exists(path));
    }
    std::string reason;
    // A list without any image set is refused too; only the presence of a reason is checked, not
    // its wording.
    auto sequence = std::make_unique<TrackingSequence>("only tracking");
    EXPECT_FALSE(DicomFile::save(DataList{sequence.get()}, (dir / "none.dcm").string(), reason));
    EXPECT_FALSE(reason.empty());
    fs::remove_all(dir);
}
