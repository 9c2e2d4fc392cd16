// The live image exporter: usage errors, the frames and timestamps it writes, compression, a failing disk and
// destruction without finishing the file.
#include "Stream/recording/BackgroundImageExporter.h"

#include "tests/core/ImageStreamTestSupport.h"
#include "tests/recording/BinReader.h"
#include "tests/recording/RecordingTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/file/Ffv1Codec_p.h"
#include "Host/file/VeltranoImage.h"
#include "Host/gl/SyncObject.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    std::shared_ptr<SharedImage> image16(int w, int h, uint16_t fill)
    {
        auto mem = std::make_unique<TypedImage<unsigned short>>(w, h, 1, 1);
        auto* p = static_cast<uint16_t*>(mem->rawPointer());
        for (size_t i = 0; i < mem->descriptor().numElements(); ++i)
            p[i] = fill;
        return std::make_shared<SharedImage>(std::move(mem));
    }

    SharedImageSet setWith(const std::shared_ptr<SharedImage>& image)
    {
        SharedImageSet set("container");
        set.add(image);
        return set;
    }

    const char* category = "BackgroundImageExporter";
}

TEST(BackgroundImageExporterTest, UsageErrors)
{
    TempDir dir("usage");
    auto image = filledImage(4, 3, 1);
    SharedImageSet set = setWith(image);
    SharedImageSet empty;
    LogCapture log;
    {
        BackgroundImageExporter e;
        e.initializeFile(nullptr, dir.file("a.bin"), false);
        e.initializeFile(&set, "", false);
        EXPECT_EQ(log.count(4, category, "Cannot initialize file - no container or empty path."), 2);
        e.initializeFile(&empty, dir.file("a.bin"), false);
        EXPECT_EQ(log.count(4, category,
                            "Cannot initialize export. Requires a SharedImageSet with at least one image."),
                  1);
        e.initializeFile(&set, dir.path() + "/missing/a.bin", false);
        EXPECT_EQ(log.count(4, category, " Could not open file for live recording: " + dir.path() + "/missing/a.bin"),
                  1);
        EXPECT_FALSE(e.isInitialized());
        e.addImage(image, 1.0, std::nullopt);
        EXPECT_EQ(log.count(4, category, "Cannot add image - not initialized!"), 1);
        e.finalizeFile();
        EXPECT_EQ(log.count(4, category, "Cannot finalize recording- not initialized!"), 1);
        e.initializeFile(&set, dir.file("a.bin"), false);
        EXPECT_TRUE(e.isInitialized());
        e.initializeFile(&set, dir.file("b.bin"), false);
        EXPECT_EQ(log.count(4, category, "Cannot initialize file while a different one is still open."), 1);
        e.finalizeFile();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.bin")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.bin")), 0u);  // no frame came, so no header either
}

TEST(BackgroundImageExporterTest, ThreeFramesWithTheirTimestamps)
{
    TempDir dir("three");
    auto first = filledImage(4, 3, 1);
    SharedImageSet set = setWith(first);
    LogCapture log;
    BackgroundImageExporter e;
    e.initializeFile(&set, dir.file("a.bin"), false);
    for (int i = 1; i <= 3; ++i)
        e.addImage(filledImage(4, 3, static_cast<uint8_t>(i)), i * 0.5, std::nullopt);
    e.finalizeFile();
    EXPECT_FALSE(e.isInitialized());
    EXPECT_EQ(log.count(1, category, "Stopped saving images. Total images 3"), 1);
    EXPECT_EQ(log.count(1, category, "Finalized file and reset exporter"), 1);
    const BinFile file = readBin(dir.file("a.bin"));
    ASSERT_TRUE(file.valid) << file.error;
    EXPECT_EQ(file.name, "container");
    ASSERT_EQ(file.frames.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(file.frames[i].index, static_cast<uint32_t>(i));
        EXPECT_EQ(file.frames[i].timestamp, (i + 1) * 0.5);
        EXPECT_EQ(file.frames[i].width, 4);
        EXPECT_EQ(file.frames[i].encoding, 0);
        EXPECT_EQ(file.frames[i].pixels, std::vector<uint8_t>(12, static_cast<uint8_t>(i + 1)));
    }
    EXPECT_TRUE(file.closed);
    EXPECT_EQ(file.timestamps, (std::vector<double>{0.5, 1.0, 1.5}));
}

// A file opened ahead of the first frame: taken by the initialization of its path (and written there), removed
// when another path or no initialization comes, and an open that failed ahead is reported by the initialization.
TEST(BackgroundImageExporterTest, PreparedFileIsTakenOnlyByItsPath)
{
    struct Case
    {
        std::string name;
        std::string prepared, initialized;  // relative to the test directory; empty: not called
        bool written;                       // the initialized file holds the two frames
    };
    const std::vector<Case> cases = {
        {"same path", "a.bin", "a.bin", true},
        {"other path", "a.bin", "b.bin", true},
        {"never initialized", "a.bin", "", false},
        {"directory missing", "missing/a.bin", "missing/a.bin", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir("prepared");
        auto first = filledImage(4, 3, 1);
        SharedImageSet set = setWith(first);
        LogCapture log;
        {
            BackgroundImageExporter e;
            e.prepareFile(dir.file(c.prepared));
            EXPECT_EQ(std::filesystem::exists(dir.file(c.prepared)), c.prepared != "missing/a.bin");
            EXPECT_EQ(log.count(4, category, " Could not open file for live recording: " + dir.file(c.prepared)), 0);
            if (!c.initialized.empty())
            {
                e.initializeFile(&set, dir.file(c.initialized), false);
                EXPECT_EQ(e.isInitialized(), c.written);
                for (int i = 1; i <= 2; ++i)
                    e.addImage(filledImage(4, 3, static_cast<uint8_t>(10 + i)), i * 0.5, std::nullopt);
                if (e.isInitialized())
                    e.finalizeFile();
            }
        }
        if (c.written)
        {
            const BinFile file = readBin(dir.file(c.initialized));
            ASSERT_TRUE(file.valid) << file.error;
            ASSERT_EQ(file.frames.size(), 2u);
            EXPECT_EQ(file.frames[1].pixels, std::vector<uint8_t>(12, 12));
            EXPECT_TRUE(file.closed);
        }
        if (c.prepared != c.initialized || !c.written)
        {
            EXPECT_FALSE(std::filesystem::exists(dir.file(c.prepared)));
        }
        EXPECT_EQ(log.count(4, category, " Could not open file for live recording: " + dir.file(c.prepared)),
                  c.name == "directory missing" ? 1 : 0);
    }
}

// A skipped frame adds no timestamp: the closing record pairs each timestamp with its written frame.
TEST(BackgroundImageExporterTest, CompressionSkipsOtherPixelTypesAndTheirTimestamps)
{
    TempDir dir("ffv1");
    auto first = filledImage(640, 480, 1, 1, 3);
    SharedImageSet set = setWith(first);
    LogCapture log;
    BackgroundImageExporter e;
    e.initializeFile(&set, dir.file("a.bin"), true);
    e.addImage(filledImage(640, 480, 7, 1, 3), 1.0, std::nullopt);
    e.addImage(image16(640, 480, 9), 2.0, std::nullopt);
    e.addImage(filledImage(640, 480, 8, 1, 3), 3.0, std::nullopt);
    e.finalizeFile();
    EXPECT_EQ(log.count(3, category, "FFV1 compression requires unsigned char images. Skipping frame."), 1);
    EXPECT_EQ(log.count(1, category, "Stopped saving images. Total images 2"), 1);
    const BinFile file = readBin(dir.file("a.bin"));
    ASSERT_TRUE(file.valid) << file.error;
    ASSERT_EQ(file.frames.size(), 2u);
    EXPECT_EQ(file.frames[0].timestamp, 1.0);
    EXPECT_EQ(file.frames[1].timestamp, 3.0);
    EXPECT_EQ(file.frames[0].encoding, 1);
    EXPECT_LT(file.frames[0].pixels.size(), 640u * 480u * 3u / 10u);
    EXPECT_EQ(file.timestamps, (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(runVloReader(dir.file("a.bin") + " --frames 2"), 0);
}

// The writer compresses several frames at a time on threads of its own: each frame record must still hold,
// in the order given, exactly the packet one encoder writes for that frame when it encodes the frames one after
// another, and that packet must decode back to the frame. Every frame differs (noise of its own seed), so a
// packet in the wrong record or a frame encoded from the wrong pixels shows.
TEST(BackgroundImageExporterTest, CompressedFramesAreThoseOfOneEncoderInOrder)
{
    constexpr int width = 96, height = 64, frames = 24;
    for (int channels = 1; channels <= 4; ++channels)
    {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        TempDir dir("ffv1-order-" + std::to_string(channels));
        std::vector<std::shared_ptr<SharedImage>> images;
        uint32_t seed = 0x9e3779b9u * static_cast<uint32_t>(channels);
        for (int i = 0; i < frames; ++i)
        {
            auto mem = std::make_unique<TypedImage<unsigned char>>(width, height, 1, channels);
            auto* p = static_cast<uint8_t*>(mem->rawPointer());
            for (size_t k = 0; k < mem->storageSize(); ++k)
            {
                seed = seed * 1664525u + 1013904223u;
                // Smooth with some noise, so that packet sizes vary from frame to frame.
                p[k] = static_cast<uint8_t>((k / 7 + static_cast<size_t>(i) * 13) + ((seed >> 24) & (i % 8)));
            }
            images.push_back(std::make_shared<SharedImage>(std::move(mem)));
        }
        SharedImageSet set = setWith(images[0]);
        {
            BackgroundImageExporter e;
            e.initializeFile(&set, dir.file("a.bin"), true);
            for (int i = 0; i < frames; ++i)
                e.addImage(images[static_cast<size_t>(i)], 0.25 * i, std::nullopt);
            e.finalizeFile();
        }
        const BinFile file = readBin(dir.file("a.bin"));
        ASSERT_TRUE(file.valid) << file.error;
        ASSERT_EQ(file.frames.size(), static_cast<size_t>(frames));
        EXPECT_TRUE(file.closed);
        Ffv1Encoder one(width, height, channels);
        for (int i = 0; i < frames; ++i)
        {
            SCOPED_TRACE(i);
            const BinFrame& frame = file.frames[static_cast<size_t>(i)];
            const MemImage& source = *images[static_cast<size_t>(i)]->mem();
            const auto* pixels = static_cast<const uint8_t*>(source.rawPointer());
            EXPECT_EQ(frame.index, static_cast<uint32_t>(i));
            EXPECT_EQ(frame.timestamp, 0.25 * i);
            EXPECT_EQ(frame.encoding, 1);
            EXPECT_EQ(frame.pixels, one.encode(pixels));
            const std::shared_ptr<MemImage> decoded = decodeFfv1(frame.pixels.data(), frame.pixels.size(), source.descriptor());
            ASSERT_TRUE(decoded);
            EXPECT_EQ(std::memcmp(decoded->rawPointer(), pixels, source.storageSize()), 0);
        }
    }
}

// The live image writer compresses from the image itself when it shares the image, and from a copy when the
// caller keeps the image: pixels changed right after the copying call must not reach the file, while each shared
// image's frame is exactly that image.
TEST(BackgroundImageExporterTest, TheWriterCopiesOnlyPixelsTheCallerKeeps)
{
    constexpr int width = 40, height = 24, channels = 4;
    const ImageDescriptor descriptor(PixelType::UByte, width, height, 1, channels);
    auto filled = [&](uint8_t seed) {
        std::shared_ptr<MemImage> image = MemImage::create(descriptor);
        auto* p = static_cast<uint8_t*>(image->rawPointer());
        for (size_t k = 0; k < image->storageSize(); ++k)
            p[k] = static_cast<uint8_t>(k * 3 + seed);
        return image;
    };
    TempDir dir("ffv1-writer");
    const std::string path = dir.file("a.bin");
    SharedImageSet header("live");
    header.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(filled(0))));
    std::vector<std::shared_ptr<MemImage>> expected;
    {
        std::ofstream out(path, std::ios::binary);
        VeltranoImage writer;
        writer.setCompressionOptions(VeltranoImage::CompressionFfv1, 0, 0, 0);
        writer.startSaveAsync(&header, out);
        std::vector<double> timestamps;
        for (int i = 0; i < 12; ++i)
        {
            std::shared_ptr<MemImage> image = filled(static_cast<uint8_t>(i * 17));
            expected.push_back(filled(static_cast<uint8_t>(i * 17)));
            if (i % 2 == 0)
            {
                writer.addFrameAsync(*image, out, i);
                std::memset(image->rawPointer(), 0xee, image->storageSize());
            }
            else
                writer.addFrameAsync(std::shared_ptr<const MemImage>(image), out, i);
            timestamps.push_back(i);
        }
        ASSERT_TRUE(writer.closeAsync(out, timestamps));
    }
    const BinFile file = readBin(path);
    ASSERT_TRUE(file.valid) << file.error;
    ASSERT_EQ(file.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(file.frames[i].encoding, 1);
        const auto& packet = file.frames[i].pixels;
        const std::shared_ptr<MemImage> decoded = decodeFfv1(packet.data(), packet.size(), descriptor);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::memcmp(decoded->rawPointer(), expected[i]->rawPointer(), expected[i]->storageSize()), 0);
    }
}

TEST(BackgroundImageExporterTest, SixteenBitFramesUnderCompressionLeaveTheFileEmpty)
{
    TempDir dir("ffv1-16");
    auto first = image16(4, 4, 1);
    SharedImageSet set = setWith(first);
    BackgroundImageExporter e;
    e.initializeFile(&set, dir.file("a.bin"), true);
    e.addImage(image16(4, 4, 2), 1.0, std::nullopt);
    e.finalizeFile();
    EXPECT_EQ(std::filesystem::file_size(dir.file("a.bin")), 0u);
}

// A full disk: the worker reports once, stops taking frames, and the recorder can see it.
TEST(BackgroundImageExporterTest, FullDiskFailsTheWorker)
{
    TempDir dir("full");
    const std::string path = dir.file("a.bin");
    std::filesystem::create_symlink("/dev/full", path);
    auto first = filledImage(64, 48, 1);
    SharedImageSet set = setWith(first);
    LogCapture log;
    std::promise<void> failed;
    std::atomic<bool> once{false};
    const int sink = Log::addSink(
        [&](const Log::Record& r) {
            if (r.level == 5 && !once.exchange(true))
                failed.set_value();
        },
        false);
    BackgroundImageExporter e;
    e.initializeFile(&set, path, false);
    ASSERT_TRUE(e.isInitialized());
    e.addImage(first, 1.0, std::nullopt);
    ASSERT_EQ(failed.get_future().wait_for(imageWaitBound), std::future_status::ready);
    Log::removeSink(sink);
    EXPECT_TRUE(e.hasFailed());
    e.addImage(first, 2.0, std::nullopt);
    EXPECT_EQ(e.queuedFrames(), 0u);
    e.finalizeFile();
    EXPECT_EQ(log.countContaining("An unexpected exception occured: "), 1);
    EXPECT_EQ(log.count(5, category, "The exception is unrecoverable, BackgroundImageExporter will no longer work."),
              1);
    EXPECT_EQ(log.count(4, category, "Could not complete the live recording file: " + path), 1);
    EXPECT_EQ(log.countContaining("Stopped saving images"), 0);
}

// Compressed frames too: those still being compressed when the exporter goes are written before it is gone.
TEST(BackgroundImageExporterTest, DestroyedWithoutFinalizeLeavesCompleteFrames)
{
    for (const bool compress : {false, true})
    {
        SCOPED_TRACE(compress ? "FFV1" : "raw");
        TempDir dir(compress ? "unfinished-ffv1" : "unfinished");
        auto first = filledImage(8, 8, 1);
        SharedImageSet set = setWith(first);
        {
            BackgroundImageExporter e;
            e.initializeFile(&set, dir.file("a.bin"), compress);
            for (int i = 0; i < 5; ++i)
                e.addImage(filledImage(8, 8, static_cast<uint8_t>(i)), i, std::nullopt);
        }
        const BinFile file = readBin(dir.file("a.bin"));
        ASSERT_TRUE(file.valid) << file.error;
        EXPECT_EQ(file.frames.size(), 5u);
        EXPECT_FALSE(file.closed);
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ(file.frames[i].timestamp, i);
            EXPECT_EQ(file.frames[i].encoding, compress ? 1 : 0);
        }
        EXPECT_EQ(runVloReader(dir.file("a.bin") + " --frames 5 --unfinished"), 0);
        EXPECT_NE(runVloReader(dir.file("a.bin") + " --frames 5"), 0);
    }
}

// Before the fix the frames of a live image file stayed in the page cache until the system wrote them back, up to
// half a minute later: a power loss lost them although a data file named them. Now the exporter syncs the file
// about once a second while the recording runs, without being asked, and once more when it is finished, before the
// finish returns.
TEST(BackgroundImageExporterTest, FramesAreSyncedWhileTheRecordingRuns)
{
    TempDir dir("sync");
    const std::string path = dir.file("synced.bin");
    std::mutex mutex;
    std::condition_variable synced;
    std::vector<uint64_t> syncs; // the writes each sync of this file covered
    BackgroundImageExporter::setSyncHookForTesting(
        [&](const std::string& file, uint64_t writes)
        {
            if (file != path)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            syncs.push_back(writes);
            synced.notify_all();
        });
    auto awaitSync = [&](uint64_t writes)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return synced.wait_for(lock, std::chrono::seconds(10),
                               [&] { return !syncs.empty() && syncs.back() == writes; });
    };
    {
        auto image = filledImage(64, 48, 1);
        SharedImageSet set = setWith(image);
        BackgroundImageExporter e;
        e.initializeFile(&set, path, false);
        for (int i = 0; i < 5; ++i)
            e.addImage(image, 0.1 * i, std::nullopt);
        EXPECT_TRUE(awaitSync(5)) << "the five frames were not synced while the file was open";
        e.addImage(image, 0.5, std::nullopt);
        e.finalizeFile();
        // The sixth frame and the closing record, on the disk once the finish returned.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(!syncs.empty() && syncs.back() == 7u) << ::testing::PrintToString(syncs);
    }
    BackgroundImageExporter::setSyncHookForTesting({});
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(std::is_sorted(syncs.begin(), syncs.end()));
    EXPECT_EQ(std::adjacent_find(syncs.begin(), syncs.end()), syncs.end()) << "a sync without new writes";
}

namespace
{
    // Fails the worker's n-th frame write (counted from 1) as a full disk would, once; removed with the object.
    struct FailingWrite
    {
        explicit FailingWrite(int n)
        {
            auto count = std::make_shared<std::atomic<int>>(0);
            BackgroundImageExporter::setFrameWriteHookForTesting([count, n] {
                if (++*count == n)
                    throw std::runtime_error("No space left on device");
            });
        }
        ~FailingWrite() { BackgroundImageExporter::setFrameWriteHookForTesting({}); }
    };
}

// A write that fails for a moment (a disk full until the stop, say) used to cut the file at the failed frame for
// good: the frames after it existed nowhere but in memory, and the file that names the recording loaded the cut
// file. The finish now cuts the file back to its last whole frame and writes the frames it lacks.
TEST(BackgroundImageExporterTest, AFailedWriteIsCompletedAtTheFinishFromTheRecordedFrames)
{
    for (const bool compress : {false, true})
    {
        SCOPED_TRACE(compress ? "FFV1" : "raw");
        TempDir dir(compress ? "resumed-ffv1" : "resumed");
        const std::string path = dir.file("a.bin");
        std::vector<BackgroundImageExporter::Frame> recorded;
        for (int i = 0; i < 12; ++i)
            recorded.push_back({filledImage(16, 12, static_cast<uint8_t>(i + 1)), 0.5 * i});
        SharedImageSet set("container");
        set.add(std::const_pointer_cast<SharedImage>(recorded[0].image));
        BackgroundImageExporter e;
        {
            FailingWrite failing(5);
            e.initializeFile(&set, path, compress);
            ASSERT_TRUE(e.isInitialized());
            for (const auto& frame : recorded)
                e.addImage(frame.image, frame.timestamp, std::nullopt);
            e.finalizeFile(recorded);
        }
        const BackgroundImageExporter::Outcome outcome = e.outcome();
        EXPECT_TRUE(outcome.complete);
        EXPECT_TRUE(outcome.interrupted);
        EXPECT_EQ(outcome.framesInFile, 12u);
        EXPECT_EQ(outcome.framesRecorded, 12u);
        EXPECT_NE(outcome.reason.find("No space left on device"), std::string::npos) << outcome.reason;

        const BinFile file = readBin(path);
        ASSERT_TRUE(file.valid) << file.error;
        EXPECT_TRUE(file.closed);
        ASSERT_EQ(file.frames.size(), 12u);
        std::vector<double> timestamps;
        for (size_t i = 0; i < file.frames.size(); ++i)
        {
            const BinFrame& frame = file.frames[i];
            EXPECT_EQ(frame.index, i);
            timestamps.push_back(frame.timestamp);
            std::vector<uint8_t> pixels = frame.pixels;
            if (frame.encoding == 1)
            {
                const std::shared_ptr<MemImage> decoded =
                    decodeFfv1(frame.pixels.data(), frame.pixels.size(), recorded[i].image->descriptor());
                ASSERT_TRUE(decoded);
                const auto* p = static_cast<const uint8_t*>(decoded->rawPointer());
                pixels.assign(p, p + decoded->storageSize());
            }
            ASSERT_FALSE(pixels.empty());
            EXPECT_EQ(pixels.front(), i + 1);
            EXPECT_EQ(pixels.back(), i + 1);
        }
        EXPECT_EQ(timestamps, file.timestamps);
        EXPECT_EQ(file.timestamps.size(), 12u);
        EXPECT_EQ(file.timestamps.back(), 5.5);
    }
}

// A file that refuses the frames again at the finish says what it holds: every frame before the failure.
TEST(BackgroundImageExporterTest, AFileThatStaysUnwritableTellsWhatItHolds)
{
    TempDir dir("stays-full");
    const std::string path = dir.file("a.bin");
    std::filesystem::create_symlink("/dev/full", path);
    std::vector<BackgroundImageExporter::Frame> recorded;
    for (int i = 0; i < 4; ++i)
        recorded.push_back({filledImage(8, 8, static_cast<uint8_t>(i + 1)), 1.0 * i});
    SharedImageSet set("container");
    set.add(std::const_pointer_cast<SharedImage>(recorded[0].image));
    BackgroundImageExporter e;
    e.initializeFile(&set, path, false);
    for (const auto& frame : recorded)
        e.addImage(frame.image, frame.timestamp, std::nullopt);
    e.finalizeFile(recorded);
    const BackgroundImageExporter::Outcome outcome = e.outcome();
    EXPECT_FALSE(outcome.complete);
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_EQ(outcome.framesInFile, 0u);
    EXPECT_EQ(outcome.framesRecorded, 4u);
    EXPECT_NE(outcome.reason.find("once more failed too"), std::string::npos) << outcome.reason;
}
