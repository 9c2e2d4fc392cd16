// The thread that checksums live-export frames ahead of the writer: its CRC-32s are zlib's, answered in the order
// submitted, and it lets each image go once answered; a writer handed a CRC-32 stores it only for the bytes it was
// computed of, so that every frame of the file it writes is whole to an independent reader (Python's zlib).
#include "Host/file/PixelCrcThread.h"

#include "Host/core/LogCapture.h"
#include "Host/file/VeltranoFile.h"
#include "Host/file/VeltranoImage.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/testing/RunCommand.h"
#include "Host/testing/TestPaths.h"
#include "VeltranoFileTestData.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

using namespace Veltrano;

namespace
{
    constexpr auto kBound = std::chrono::seconds(60);

    std::shared_ptr<MemImage> noiseImage(const ImageDescriptor& d, unsigned seed)
    {
        std::shared_ptr<MemImage> mem = MemImage::create(d);
        std::mt19937 random(seed);
        auto* p = static_cast<uint8_t*>(mem->rawPointer());
        for (size_t i = 0; i < mem->storageSize(); ++i)
            p[i] = static_cast<uint8_t>(random());
        return mem;
    }

    uint32_t zlibCrc(const MemImage& image)
    {
        return static_cast<uint32_t>(
            crc32_z(0, static_cast<const Bytef*>(image.rawPointer()), image.storageSize()));
    }
}

// Sizes from one byte to a 1080p RGBA frame, odd ones between (the fast CRC folds 64 bytes at a time and
// finishes the rest byte-wise: a wrong tail shows), each image submitted three times among the others: an answer
// given to the wrong job, or computed while the job's image was already released, shows.
TEST(PixelCrcThread, ChecksumsAreZlibsInTheOrderSubmitted)
{
    const std::vector<ImageDescriptor> layouts = {
        ImageDescriptor(PixelType::UByte, 1, 1, 1, 1),    ImageDescriptor(PixelType::UByte, 17, 13, 1, 3),
        ImageDescriptor(PixelType::UShort, 33, 7, 1, 1),  ImageDescriptor(PixelType::Float, 64, 48, 2, 2),
        ImageDescriptor(PixelType::UByte, 1920, 1080, 1, 4)};
    std::vector<std::shared_ptr<MemImage>> images;
    for (size_t i = 0; i < layouts.size(); ++i)
        images.push_back(noiseImage(layouts[i], static_cast<unsigned>(i + 1)));
    std::vector<std::pair<size_t, PixelCrc>> answers;
    {
        PixelCrcThread thread;
        for (int round = 0; round < 3; ++round)
            for (size_t i = 0; i < images.size(); ++i)
                answers.emplace_back(i, thread.submit(images[i]));
        for (const auto& [i, crc] : answers)
        {
            SCOPED_TRACE("image " + std::to_string(i));
            ASSERT_EQ(crc.value.wait_for(kBound), std::future_status::ready);
            EXPECT_EQ(crc.value.get(), zlibCrc(*images[i]));
            EXPECT_TRUE(crc.covers(images[i]->rawPointer(), images[i]->storageSize()));
        }
        // Answered, so the thread holds no image any more.
        for (const auto& image : images)
            EXPECT_EQ(image.use_count(), 1);
    }
    EXPECT_FALSE(PixelCrc{}.covers(nullptr, 0)) << "no CRC covers anything";
}

// A thread destroyed with jobs waiting ends at once: what it answered is right, the rest are broken promises, and
// every image it held is let go.
TEST(PixelCrcThread, DestroyedWithJobsWaitingLetsEveryImageGo)
{
    const auto frame = noiseImage(ImageDescriptor(PixelType::UByte, 1920, 1080, 1, 4), 7);
    const uint32_t expected = zlibCrc(*frame);
    std::vector<PixelCrc> answers;
    {
        PixelCrcThread thread;
        for (int i = 0; i < 40; ++i)
            answers.push_back(thread.submit(frame));
    }
    EXPECT_EQ(frame.use_count(), 1);
    for (const PixelCrc& crc : answers)
    {
        ASSERT_EQ(crc.value.wait_for(kBound), std::future_status::ready);
        try
        {
            EXPECT_EQ(crc.value.get(), expected);
        }
        catch (const std::future_error& error)
        {
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        }
    }
}

// A live image file written with CRC-32s computed ahead, one of them computed of another image of the same size
// (the writer must not store it) and one frame given none: Python's reader finds every section's and every pixel
// block's CRC-32 right, and the host's reader loads every frame without a word.
TEST(PixelCrcThread, AWriterStoresOnlyTheCrcOfItsOwnPixels)
{
    const ImageDescriptor d(PixelType::UByte, 64, 48, 1, 3);
    std::vector<std::shared_ptr<MemImage>> frames;
    for (unsigned i = 0; i < 6; ++i)
        frames.push_back(noiseImage(d, 100 + i));
    const auto stranger = noiseImage(d, 999);
    const std::filesystem::path dir = VloTest::scratchFolder("pixel-crc");
    const std::string path = (dir / "ahead.bin").string();
    {
        PixelCrcThread thread;
        std::vector<PixelCrc> crcs;
        for (const auto& frame : frames)
            crcs.push_back(thread.submit(frame));
        crcs[2] = thread.submit(stranger);
        SharedImageSet header("ahead");
        header.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(frames[0])));
        std::ofstream out(path, std::ios::binary);
        VeltranoImage writer;
        writer.startSaveAsync(&header, out);
        std::vector<double> timestamps;
        for (size_t i = 0; i < frames.size(); ++i)
        {
            writer.addFrameAsync(frames[i], out, 0.5 * static_cast<double>(i), i == 4 ? nullptr : &crcs[i]);
            timestamps.push_back(0.5 * static_cast<double>(i));
        }
        ASSERT_TRUE(writer.closeAsync(out, timestamps));
    }
    const auto [status, output] = Testing::runCommand(std::string(VELTRANO_PYTHON) + " '" +
                                                      Testing::sourcePath("tests/host/vlo_reader.py") + "' '" +
                                                      path + "' --frames 6");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("6 complete frames, finished, CRCs good"), std::string::npos) << output;

    LogCapture log;
    std::vector<std::string> incomplete;
    VeltranoFile::LoadError error = VeltranoFile::LoadError::None;
    auto loaded = VeltranoFile(path).load(-1, &error, &incomplete);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(incomplete.empty());
    EXPECT_TRUE(log.recordsAtLeast(3).empty());
    auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->size(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(std::memcmp(set->get(i)->mem()->rawPointer(), frames[static_cast<size_t>(i)]->rawPointer(),
                              frames[static_cast<size_t>(i)]->storageSize()),
                  0)
            << i;
}
