// The recorder algorithm's output: the combination modes over layouts of image and tracking streams, the
// pending outputs, background and blocking saves through the exporter (names, the empty first file, trims of
// live-exported sets, failures), and the saved files read back by VeltranoFile and the independent reader.
#include "Stream/recording/StreamRecorderAlgorithm.h"

#include "Stream/recording/BackgroundImageExporter.h"
#include "Stream/recording/ImageStreamRecorder.h"
#include "tests/recording/BinReader.h"
#include "tests/recording/StreamRecorderAlgorithmTestSupport.h"

#include "Host/testing/RunCommand.h"
#include "Host/core/DateTime.h"
#include "Host/core/LogCapture.h"
#include "Host/core/ScopeGuard.h"
#include "Host/data/components/ImageInfoDataComponent.h"
#include "Host/file/BackgroundExporter.h"
#include "Host/file/VeltranoFile.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <sys/wait.h>

using namespace Veltrano;
using namespace Veltrano::Testing;
namespace fs = std::filesystem;

namespace
{
    const char* category = "Stream.StreamRecorderAlgorithm";
    constexpr auto bound = std::chrono::seconds(20);

    // "T2" a tracked set with two sequences, "I" a plain image set, "S" a tracking sequence.
    std::string shape(const OwningDataList& list)
    {
        std::string out;
        for (size_t i = 0; i < list.size(); ++i)
        {
            out += i ? "," : "";
            if (auto* tracked = dynamic_cast<TrackedSharedImageSet*>(list[i]))
                out += "T" + std::to_string(tracked->numTracking());
            else if (dynamic_cast<SharedImageSet*>(list[i]))
                out += "I";
            else if (dynamic_cast<TrackingSequence*>(list[i]))
                out += "S";
            else
                out += "?";
        }
        return out;
    }

    std::vector<std::string> filesIn(const std::string& dir, const std::string& extension)
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == extension)
                out.push_back(it->path().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Whether the text has the shape: '9' a digit, 's' a sign, anything else itself.
    bool hasShape(const std::string& text, const std::string& shape)
    {
        if (text.size() != shape.size())
            return false;
        for (size_t i = 0; i < text.size(); ++i)
        {
            const char c = text[i];
            const bool fits = shape[i] == '9' ? (c >= '0' && c <= '9')
                              : shape[i] == 's' ? (c == '+' || c == '-')
                                                : c == shape[i];
            if (!fits)
                return false;
        }
        return true;
    }

    // Runs the GUI loop until the condition holds; false when it did not within the bound.
    bool processEventsUntil(const std::function<bool()>& condition)
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return true;
    }

    std::pair<int, std::string> runReader(const std::string& file)
    {
        const std::string command = std::string(VELTRANO_PYTHON) + " '" +
                                    sourcePath("tests/host/vlo_reader.py") + "' '" + file + "' --summary";
        return Testing::runCommand(command);
    }

    QJsonObject readerSummary(const std::string& file)
    {
        auto [status, output] = runReader(file);
        EXPECT_EQ(0, status) << output;
        return QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    }

    std::vector<uint32_t> numbers(const SharedImageSet& set)
    {
        std::vector<uint32_t> out;
        for (int i = 0; i < set.size(); ++i)
            out.push_back(numberOf(*set.get(i)));
        return out;
    }

    std::vector<uint32_t> range(uint32_t first, uint32_t last)
    {
        std::vector<uint32_t> out;
        for (uint32_t n = first; n <= last; ++n)
            out.push_back(n);
        return out;
    }

    // Numbered frames first..last to the first recorder, at msStep * n milliseconds.
    void feed(StreamRecorderAlgorithm& alg, Stream& stream, uint32_t first, uint32_t last, uint64_t msStep = 0)
    {
        for (uint32_t n = first; n <= last; ++n)
            alg.recorder(0)->onStreamData(frameOf(stream, numbered(n), msStep * n));
    }

    using OutputTest = StreamRecorderAlgorithmTest;
}

TEST_F(OutputTest, CombinationModesOverLayouts)
{
    struct Case
    {
        const char* name;
        int images;
        std::vector<int> trackingInstruments; // per tracking stream
        int mode;
        std::string expected;
        bool trackingRecords = true;
    };
    const std::vector<Case> cases = {
        {"one image, mode 0", 1, {}, 0, "I"},
        {"image and two instruments, all", 1, {2}, 1, "T2"},
        {"image and two instruments, one on one", 1, {2}, 3, "T1,S"},
        {"image and two instruments, first tracking", 1, {2}, 2, "T1,S"},
        {"two images and one tracking, first tracking", 2, {1}, 2, "T1,T1"},
        {"two tracking streams, individual", 0, {1, 1}, 0, "S,S"},
        {"two tracking streams, all", 0, {1, 1}, 1, "S,S"},
        {"two tracking streams, first tracking", 0, {1, 1}, 2, "S,S"},
        {"two tracking streams, one on one", 0, {1, 1}, 3, "S,S"},
        {"image without tracking, all", 1, {}, 1, "T1"},
        {"image without tracking, first tracking", 1, {}, 2, "T1"},
        {"image without tracking, one on one", 1, {}, 3, "T1"},
        {"individual skips a recorder without samples", 1, {1}, 0, "I", false},
        {"two and two, individual", 2, {1, 1}, 0, "I,I,S,S"},
        {"two and two, all", 2, {1, 1}, 1, "T2,T2"},
        {"two and two, first tracking", 2, {1, 1}, 2, "T1,T1,S"},
        {"two and two, one on one", 2, {1, 1}, 3, "T1,T1"},
        // A mode that is none of the choices is refused, as every setting with choices refuses one: the mode held
        // (all, the default) stays.
        {"two and two, unknown mode refused, all stays", 2, {1, 1}, 7, "T2,T2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScriptedImageStream>> images;
        std::vector<std::unique_ptr<TestTrackingStream>> trackings;
        std::vector<Stream*> streams;
        for (int i = 0; i < c.images; ++i)
        {
            images.push_back(std::make_unique<ScriptedImageStream>("image " + std::to_string(i)));
            streams.push_back(images.back().get());
        }
        for (size_t t = 0; t < c.trackingInstruments.size(); ++t)
        {
            trackings.push_back(std::make_unique<TestTrackingStream>());
            for (int k = 0; k < c.trackingInstruments[t]; ++k)
                trackings.back()->store().create(TrackerID("trk-" + std::to_string(10 + k), "m", "name"), true);
            streams.push_back(trackings.back().get());
        }
        StreamRecorderAlgorithm alg(streams);
        alg.setSaveToFile(false);
        alg.setDataCombinationMode(static_cast<StreamRecorderAlgorithm::DataCombinationMode>(c.mode));
        alg.start();
        for (uint32_t f = 0; f < 3; ++f)
        {
            for (size_t i = 0; i < images.size(); ++i)
                alg.recorder(static_cast<int>(i))->onStreamData(frameOf(*images[i], numbered(f), 250 * (f + 1)));
            for (size_t t = 0; t < trackings.size() && c.trackingRecords; ++t)
                alg.recorder(static_cast<int>(images.size() + t))
                    ->onStreamData(trackingFrame(*trackings[t], c.trackingInstruments[t], 100 * (f + 1)));
        }
        LogCapture log;
        const std::string dayBefore = DateTime::TimePoint().formatDateDicom();
        alg.stop();
        const std::string dayAfter = DateTime::TimePoint().formatDateDicom();
        OwningDataList output = alg.takeOutput();
        EXPECT_EQ(c.expected, shape(output));
        EXPECT_EQ(0, log.count(4, category, "Unknown data combination mode."));

        for (size_t i = 0; i < output.size(); ++i)
        {
            auto* set = dynamic_cast<SharedImageSet*>(output[i]);
            if (!set)
                continue;
            EXPECT_EQ(range(0, 2), numbers(*set));
            auto* tracked = dynamic_cast<TrackedSharedImageSet*>(set);
            auto* info = set->components().get<ImageInfoDataComponent>();
            ASSERT_EQ(tracked != nullptr, info != nullptr) << "item " << i;
            if (!tracked)
                continue;
            EXPECT_TRUE(tracked->useTimestamps());
            EXPECT_EQ(static_cast<int>(set->modality()), info->modality());
            EXPECT_TRUE(info->date() == dayBefore || info->date() == dayAfter) << info->date();
            EXPECT_TRUE(hasShape(info->time(), "999999.999999")) << info->time();
            EXPECT_TRUE(hasShape(info->timezone(), "s9999")) << info->timezone();
            if (trackings.empty())
            {
                // The identity sequence at the frames' timestamps.
                const TrackingSequence& identity = *tracked->tracking(0);
                EXPECT_EQ("", identity.name());
                ASSERT_EQ(3, identity.size());
                for (int j = 0; j < 3; ++j)
                {
                    EXPECT_EQ(set->timestamp(j), identity.timestamp(j));
                    EXPECT_TRUE(identity.rawMatrix(j).isIdentity());
                }
            }
        }
        // Later sets carry copies of the first set's sequences: equal content, other objects.
        auto sets = imageSets(output);
        if (sets.size() == 2 && dynamic_cast<TrackedSharedImageSet*>(sets[1]))
        {
            auto* first = dynamic_cast<TrackedSharedImageSet*>(sets[0]);
            auto* second = dynamic_cast<TrackedSharedImageSet*>(sets[1]);
            if (c.mode == 1 || c.mode == 2)
                for (int k = 0; k < second->numTracking(); ++k)
                {
                    EXPECT_NE(first->tracking(k), second->tracking(k));
                    EXPECT_EQ(first->tracking(k)->size(), second->tracking(k)->size());
                    EXPECT_EQ(first->tracking(k)->timestamp(2), second->tracking(k)->timestamp(2));
                }
        }
    }
}

TEST_F(OutputTest, TwoStopsAreHandedOverNewestFirst)
{
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    alg.setSaveToFile(false);
    alg.start();
    feed(alg, image, 1, 3);
    alg.restart();
    feed(alg, image, 4, 5);
    alg.stop();
    OwningDataList output = alg.takeOutput();
    auto sets = imageSets(output);
    ASSERT_EQ(2u, sets.size());
    EXPECT_EQ(range(4, 5), numbers(*sets[0]));
    EXPECT_EQ(range(1, 3), numbers(*sets[1]));
    EXPECT_EQ(0u, alg.numPendingOutputs());
    EXPECT_EQ("", shape(alg.takeOutput()));
}

// Nothing stands under the recording's name while its save runs: a process killed then left an empty file there,
// which read as a recording and loaded nothing.
TEST_F(OutputTest, BackgroundSaveLeavesNoFileUnderItsNameUntilDoneAndTakeOutputWaitsForIt)
{
    ScriptedImageStream image;
    TestTrackingStream tracking;
    tracking.store().create(TrackerID("trk-10", "m", "name"), true);
    StreamRecorderAlgorithm alg({&image, &tracking});
    alg.start();
    for (uint32_t n = 1; n <= 4; ++n)
    {
        alg.recorder(0)->onStreamData(frameOf(image, numbered(n), 100 * n));
        alg.recorder(1)->onStreamData(trackingFrame(tracking, 1, 100 * n + 5));
    }
    HeldSave held;
    LogCapture log;
    alg.stop();
    ASSERT_TRUE(held.waitStarted());
    EXPECT_TRUE(filesIn(recordings(), ".vlo").empty());
    EXPECT_EQ("", alg.lastRecordedFile());
    OwningDataList output;
    {
        StreamRecorderAlgorithm::OwningDataListAsync taken = alg.takeOutputAsync();
        auto* set = dynamic_cast<SharedImageSet*>(taken.data[0]);
        ASSERT_NE(set, nullptr);
        EXPECT_TRUE(alg.isDataBeingSaved(set));
        EXPECT_EQ(std::future_status::timeout, taken.future.wait_for(std::chrono::milliseconds(0)));
        held.release();
        ASSERT_EQ(std::future_status::ready, taken.future.wait_for(bound));
        EXPECT_FALSE(alg.isDataBeingSaved(set));
        output = std::move(taken.data);
    }
    const auto files = filesIn(recordings(), ".vlo");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(files[0], alg.lastRecordedFile());
    EXPECT_EQ(1, log.count(2, category, "Saving data completed."));

    auto loaded = VeltranoFile(files[0]).load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(1u, loaded->size());
    auto* set = dynamic_cast<TrackedSharedImageSet*>((*loaded)[0]);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(range(1, 4), numbers(*set));
    ASSERT_EQ(1, set->numTracking());
    EXPECT_EQ(4, set->tracking(0)->size());
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_DOUBLE_EQ(0.1 * (i + 1), set->timestamp(i));
        EXPECT_DOUBLE_EQ(0.1 * (i + 1) + 0.005, set->tracking(0)->timestamp(i));
    }
    EXPECT_NE(set->components().get<ImageInfoDataComponent>(), nullptr);

    const QJsonObject item = readerSummary(files[0])["items"].toArray()[0].toObject();
    EXPECT_EQ(2, item["kind"].toInt());
    EXPECT_EQ(4, item["images"].toInt());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(i + 1, item["numbers"].toArray()[i].toInt());
    EXPECT_EQ(4, item["tracking"].toArray()[0].toObject()["samples"].toInt());
}

TEST_F(OutputTest, BlockingSaveIsCompleteWhenStopReturns)
{
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    alg.setSaveRecordingsAsync(false);
    alg.setCompressSave(true);
    alg.start();
    feed(alg, image, 1, 3);
    LogCapture log;
    alg.stop();
    EXPECT_EQ(1, log.count(2, category, "Saving recordings in blocking fashion."));
    const auto files = filesIn(recordings(), ".vlo");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(files[0], alg.lastRecordedFile());
    auto loaded = VeltranoFile(files[0]).load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(range(1, 3), numbers(*dynamic_cast<SharedImageSet*>((*loaded)[0])));
    // Compression: FFV1 payloads that decode to the source.
    const QJsonObject item = readerSummary(files[0])["items"].toArray()[0].toObject();
    for (const auto& encoding : item["encodings"].toArray())
        EXPECT_EQ(1, encoding.toInt());
}

TEST_F(OutputTest, LiveExportKeepsTheNewestFramesAfterTheSave)
{
    struct Case
    {
        const char* name;
        bool async;
        int keep;
        bool deleteFirst;
        std::string failure;
        int expectedFrames;
        // A frame of 16-bit pixels, which the compressed live image file cannot take; 0 for none.
        uint32_t wide = 0;
    };
    const std::vector<Case> cases = {
        {"blocking: trimmed at once", false, 10, false, "", 10},
        {"async: trimmed on the GUI thread", true, 10, false, "", 10},
        {"async: a set deleted first is left alone", true, 10, true, "", 0},
        {"-1 removes nothing", true, -1, false, "", 25},
        {"a failed blocking save trims nothing", false, 10, false, "no space left", 25},
        // The file lacks frame 3 and holds each later frame one place early: the saved recording holds its
        // frames itself, each its own.
        {"compressed: a frame the file cannot take", false, 10, false, "", 10, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string dir = recordings() + "/" + std::to_string(&c - cases.data());
        ScriptedImageStream image;
        auto alg = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&image});
        alg->setSavePath(dir);
        alg->setLiveStreamRecording(true);
        alg->setSaveStreamingFramesKeptInMemory(c.keep);
        alg->setSaveRecordingsAsync(c.async);
        alg->setCompression(c.wide != 0);
        alg->setStopOnImageSizeChanged(c.wide == 0);
        alg->start();
        for (uint32_t n = 1; n <= 25; ++n)
            alg->recorder(0)->onStreamData(frameOf(image, n == c.wide ? numbered16(n) : numbered(n), 40 * n));
        std::unique_ptr<HeldSave> failing;
        if (!c.failure.empty())
        {
            failing = std::make_unique<HeldSave>(c.failure);
            failing->release();
        }
        LogCapture log;
        alg->stop();
        OwningDataList output = alg->takeOutput();
        auto sets = imageSets(output);
        ASSERT_EQ(1u, sets.size());
        if (!c.failure.empty())
        {
            EXPECT_EQ(1, log.countContaining("failed: " + c.failure));
            // Every frame stays; the windowed ones share the first frame's pixels, the live image file has them.
            ASSERT_EQ(25, sets[0]->size());
            const std::vector<uint32_t> kept = numbers(*sets[0]);
            EXPECT_EQ(range(16, 25), std::vector<uint32_t>(kept.begin() + 15, kept.end()));
            continue;
        }
        if (c.deleteFirst)
        {
            // The set goes before the GUI loop gets to the trim.
            output = OwningDataList();
            QCoreApplication::processEvents();
            continue;
        }
        if (c.async && c.keep >= 0)
        {
            EXPECT_EQ(25, sets[0]->size()); // the trim waits for the GUI loop
        }
        ASSERT_TRUE(processEventsUntil([&] { return sets[0]->size() == c.expectedFrames; })) << sets[0]->size();
        QCoreApplication::processEvents();
        EXPECT_EQ(range(26 - c.expectedFrames, 25), numbers(*sets[0]));

        // The saved recording holds every frame: a windowed set links to its live image file.
        const std::string saved = alg->lastRecordedFile();
        alg.reset(); // finishes the live image file
        auto loaded = VeltranoFile(saved).load();
        ASSERT_TRUE(loaded);
        auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(range(1, 25), numbers(*set));
        if (c.wide)
        {
            EXPECT_EQ(PixelType::UShort, set->get(static_cast<int>(c.wide) - 1)->descriptor().pixelType);
        }
        std::string link;
        set->properties()->param("liveRecordingPath", link);
        // A live image file that lacks a frame is named by nothing and goes: the data file holds the frames.
        const bool linked = c.keep >= 0 && !c.wide;
        EXPECT_EQ(c.wide ? 0u : 1u, filesIn(dir, ".bin").size());
        const QJsonObject item = readerSummary(saved)["items"].toArray()[0].toObject();
        EXPECT_EQ(linked, !item["link"].isNull());
        EXPECT_EQ(25, item["images"].toInt());
        for (int i = 0; i < 25; ++i)
        {
            // The independent reader numbers raw frames only.
            if (item["encodings"].toArray()[i].toInt() == 0)
            {
                EXPECT_EQ(i + 1, item["numbers"].toArray()[i].toInt());
            }
            EXPECT_DOUBLE_EQ(0.04 * (i + 1), item["timestamps"].toArray()[i].toDouble());
        }
    }
}

// A live image file that lacks a frame (one damaged on the disk) holds the intact frames after it one place early.
// Before, a frame whose pixels had left memory was given back the pixels of its position in the file: the frame
// after it. Now it is given its own frame or none, and the save that would hold it fails naming it.
TEST_F(OutputTest, AFrameTheLiveImageFileLostIsNotGivenTheNextFramesPixels)
{
    const std::string dir = recordings() + "/damaged";
    ScriptedImageStream image;
    auto alg = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&image});
    alg->setSavePath(dir);
    alg->setLiveStreamRecording(true);
    alg->setSaveStreamingFramesKeptInMemory(1);
    alg->setSaveRecordingsAsync(true);
    // The last frame, which the compressed file cannot take, leaves the file incomplete: the save holds the frames
    // itself, restored from the file.
    alg->setCompression(true);
    alg->setStopOnImageSizeChanged(false);
    // The third frame's pixels leave memory once it is whole in the file, which the frame after the twentieth's
    // write shows: the writer holds at most 16 frames being compressed.
    auto writes = std::make_shared<std::atomic<int>>(0);
    auto twentieth = std::make_shared<std::promise<void>>();
    BackgroundImageExporter::setFrameWriteHookForTesting([writes, twentieth] {
        if (++*writes == 20)
            twentieth->set_value();
    });
    Utils::ScopeGuard unhook([] { BackgroundImageExporter::setFrameWriteHookForTesting({}); });
    alg->start();
    constexpr uint32_t frames = 25;
    for (uint32_t n = 1; n <= frames; ++n)
    {
        if (n == 22)
        {
            ASSERT_EQ(std::future_status::ready, twentieth->get_future().wait_for(bound));
        }
        alg->recorder(0)->onStreamData(frameOf(image, n == frames ? numbered16(n) : numbered(n), 40 * n));
    }
    LogCapture log;
    {
        HeldSave held;
        alg->stop();
        ASSERT_TRUE(held.waitStarted());
        // The save waits: once the live image file is finished, the third frame's pixels are damaged on the disk
        // before the save reads them back.
        const std::vector<std::string> bins = filesIn(dir, ".bin");
        ASSERT_EQ(1u, bins.size());
        BinFile file;
        ASSERT_TRUE(processEventsUntil([&] { return (file = readBin(bins[0])).closed; })) << file.error;
        ASSERT_GT(file.frames.size(), 3u);
        ASSERT_EQ(2u, file.frames[2].index);
        std::fstream damage(bins[0], std::ios::binary | std::ios::in | std::ios::out);
        damage.seekp(static_cast<std::streamoff>(file.frames[2].pixelsAt + file.frames[2].pixels.size() / 2));
        damage.put(static_cast<char>(~file.frames[2].pixels[file.frames[2].pixels.size() / 2]));
        damage.close();
        ASSERT_FALSE(damage.fail());
    }
    OwningDataList output = alg->takeOutput();
    auto sets = imageSets(output);
    ASSERT_EQ(1u, sets.size());
    ASSERT_TRUE(processEventsUntil([&] { return log.countContaining("frame 2 is neither in memory nor among the") > 0; }))
        << "the save did not refuse the frame the file lost: " << [&] {
               std::string all;
               for (const std::string& m : log.messages())
                   all += m + "\n";
               return all;
           }();
    // Each frame holds its own pixels or, when they are gone, still the first frame's it shared.
    for (int k = 0; k < sets[0]->size(); ++k)
    {
        const uint32_t n = numberOf(*sets[0]->get(k));
        EXPECT_TRUE(n == static_cast<uint32_t>(k + 1) || n == 1) << "frame " << k << " holds frame " << n;
    }
    output = OwningDataList();
    alg.reset();
}

// Before the fix a recording with live export had no data file until its save at the stop: a crash or a power
// loss during the recording left a live image file that nothing named, and nothing loaded. Now the data file is
// written when the live image file gets its first frame, as an open set naming it, which loads the frames the
// live image file holds and says the recording was cut off; the save replaces it with the usual file, byte for
// byte what a save of the output writes. A save that fails leaves it, so the frames still load.
TEST_F(OutputTest, ALiveExportHasALoadableDataFileFromItsFirstFrame)
{
    struct Case
    {
        const char* name;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"the save replaces it", ""},
        {"a failed save leaves it", "no space left on device"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string dir = recordings() + "/" + std::to_string(&c - cases.data());
        ScriptedImageStream image;
        StreamRecorderAlgorithm alg({&image});
        alg.setSavePath(dir);
        alg.setLiveStreamRecording(true);
        alg.start();
        feed(alg, image, 1, 10, 40);
        HeldSave held(c.failure);
        alg.stop();
        // Saves run in order: the data file of the recording in progress was written before this save began.
        ASSERT_TRUE(held.waitStarted());
        ASSERT_TRUE(processEventsUntil([&] { return !alg.imageRecorder(0)->exportTasksRunning(); }));
        const auto files = filesIn(dir, ".vlo");
        ASSERT_EQ(1u, files.size());
        const auto bins = filesIn(dir, ".bin");
        ASSERT_EQ(1u, bins.size());
        auto expectCutOff = [&]
        {
            LogCapture log;
            std::vector<std::string> incomplete;
            auto loaded = VeltranoFile(files[0]).load(-1, nullptr, &incomplete);
            ASSERT_TRUE(loaded);
            const auto sets = imageSets(*loaded);
            ASSERT_EQ(1u, sets.size());
            EXPECT_EQ(range(1, 10), numbers(*sets[0]));
            for (int i = 0; i < sets[0]->size(); ++i)
                EXPECT_DOUBLE_EQ(0.04 * (i + 1), sets[0]->timestamp(i));
            ASSERT_EQ(1u, incomplete.size());
            EXPECT_NE(std::string::npos,
                      incomplete[0].find("was cut off before it was saved: its live image file '" +
                                         fs::absolute(bins[0]).string() + "' is complete; read its 10 frames"))
                << incomplete[0];
            EXPECT_EQ(1u, log.recordsAtLeast(3).size());
            const QJsonObject item = readerSummary(files[0])["items"].toArray()[0].toObject();
            EXPECT_TRUE(item["open"].toBool());
            EXPECT_EQ(10, item["images"].toInt());
        };
        expectCutOff();
        held.release();
        StreamRecorderAlgorithm::OwningDataListAsync taken = alg.takeOutputAsync();
        ASSERT_EQ(std::future_status::ready, taken.future.wait_for(bound));
        if (!c.failure.empty())
        {
            EXPECT_THROW(taken.future.get(), BackgroundExporter::SaveError);
            EXPECT_EQ(files, filesIn(dir, ".vlo"));
            expectCutOff();
            continue;
        }
        EXPECT_NO_THROW(taken.future.get());
        EXPECT_EQ(files, filesIn(dir, ".vlo"));
        EXPECT_FALSE(fs::exists(files[0] + ".part"));
        LogCapture log;
        std::vector<std::string> incomplete;
        auto loaded = VeltranoFile(files[0]).load(-1, nullptr, &incomplete);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(range(1, 10), numbers(*imageSets(*loaded).at(0)));
        EXPECT_TRUE(incomplete.empty());
        EXPECT_TRUE(log.recordsAtLeast(3).empty());
        EXPECT_FALSE(readerSummary(files[0])["items"].toArray()[0].toObject()["open"].toBool());
        std::vector<uint8_t> expected;
        ASSERT_TRUE(VeltranoFile(expected).save(taken.data.dataListView()));
        std::ifstream in(files[0], std::ios::binary);
        const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(expected, saved);
    }
}

// Before the fix the data file of a recording in progress was written beside the first frame, not ahead of it: a
// process killed in between left frames in the live image file that only a ".vlo.part" named. Now the first frame
// reaches the live image file only once the data file that names it is there.
TEST_F(OutputTest, TheFirstFrameReachesTheLiveImageFileOnlyOnceItsDataFileIsThere)
{
    const std::string dir = recordings() + "/first";
    std::promise<bool> named;
    std::future<bool> namedAtFirstWrite = named.get_future();
    std::atomic<bool> written{false};
    BackgroundImageExporter::setFrameWriteHookForTesting([&] {
        if (!written.exchange(true))
            named.set_value(!filesIn(dir, ".vlo").empty());
    });
    Utils::ScopeGuard unhook([] { BackgroundImageExporter::setFrameWriteHookForTesting({}); });
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    alg.setSavePath(dir);
    alg.setLiveStreamRecording(true);
    alg.start();
    feed(alg, image, 1, 3, 40);
    ASSERT_EQ(std::future_status::ready, namedAtFirstWrite.wait_for(bound));
    EXPECT_TRUE(namedAtFirstWrite.get());
    alg.stop();
    OwningDataList output = alg.takeOutput();
    EXPECT_EQ(range(1, 3), numbers(*imageSets(output).at(0)));
}

TEST_F(OutputTest, EveryPartOfARestartedRecordingGetsAFileOfItsOwn)
{
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    alg.start();
    // Two restarts before any frame: the empty parts must not end the saving of the later ones.
    alg.restart();
    alg.restart();
    feed(alg, image, 1, 3);
    alg.restart();
    feed(alg, image, 4, 5);
    alg.stop();
    OwningDataList output = alg.takeOutput();
    const auto files = filesIn(recordings(), ".vlo");
    ASSERT_EQ(2u, files.size()); // all within one second, each its own name
    std::set<std::vector<uint32_t>> saved;
    for (const std::string& file : files)
    {
        auto loaded = VeltranoFile(file).load();
        ASSERT_TRUE(loaded) << file;
        saved.insert(numbers(*dynamic_cast<SharedImageSet*>((*loaded)[0])));
    }
    EXPECT_EQ((std::set<std::vector<uint32_t>>{range(1, 3), range(4, 5)}), saved);
    EXPECT_EQ(files.back(), alg.lastRecordedFile());
}

// Live export stays on while DICOM is chosen: that start sets up no live names, so the save must not reuse the
// earlier recording's names (and truncate its file) but name a DICOM file of its own.
TEST_F(OutputTest, ARecordingWithoutLiveSetUpNeverSavesIntoAnEarlierOnesFile)
{
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    alg.setLiveStreamRecording(true);
    alg.start();
    feed(alg, image, 1, 5, 40);
    alg.stop();
    OwningDataList first = alg.takeOutput();
    const std::string live = alg.lastRecordedFile();
    ASSERT_EQ(".vlo", fs::path(live).extension());
    std::ifstream in(live, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(before.empty());

    alg.setSaveAsDicom(true);
    alg.start();
    feed(alg, image, 6, 8, 40);
    alg.stop();
    OwningDataList second = alg.takeOutput();
    std::ifstream again(live, std::ios::binary);
    EXPECT_EQ(before, std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()));
    const auto dicom = filesIn(recordings(), ".dcm");
    ASSERT_EQ(1u, dicom.size());
    EXPECT_EQ(dicom[0], alg.lastRecordedFile());
    EXPECT_GT(fs::file_size(dicom[0]), 3u * 16u * 8u);
}

TEST_F(OutputTest, ASavePathUnderARegularFileSavesNothingButHandsTheOutputOver)
{
    const std::string blocker = m_dir.file("plain-file");
    std::ofstream(blocker) << "x";
    ScriptedImageStream image;
    StreamRecorderAlgorithm alg({&image});
    alg.setSavePath(blocker + "/recordings");
    alg.start();
    alg.recorder(0)->onStreamData(frameOf(image, numbered(1)));
    LogCapture log;
    alg.stop();
    OwningDataList output = alg.takeOutput();
    EXPECT_EQ("I", shape(output));
    // Besides the stop's count of the recorded frames, one line: the save's failure.
    auto records = log.recordsAtLeast(2);
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const Log::Record& r) { return r.message == "Recording stopped. Recorded frames: 1"; }),
                  records.end());
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(4, records[0].level);
    EXPECT_EQ("Core.BackgroundExporter", records[0].category);
    EXPECT_EQ("", alg.lastRecordedFile());
}

TEST_F(OutputTest, TheDestructorWaitsForARunningSave)
{
    ScriptedImageStream image;
    auto alg = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&image});
    alg->start();
    feed(*alg, image, 1, 3);
    HeldSave held;
    alg->stop();
    ASSERT_TRUE(held.waitStarted());
    auto destroyed = std::async(std::launch::async, [&] { alg.reset(); });
    held.release();
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(bound));
    const auto files = filesIn(recordings(), ".vlo");
    ASSERT_EQ(1u, files.size());
    auto loaded = VeltranoFile(files[0]).load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(range(1, 3), numbers(*dynamic_cast<SharedImageSet*>((*loaded)[0])));
}

// Before the fix a failed save completed its future as if it had succeeded and left its empty first file under
// the real name, where it read as a recording that was not there. Nothing stands under the name while the save
// runs (a process killed then left an empty file there); a file someone else puts there meanwhile stays.
TEST_F(OutputTest, AFailedSaveReachesTheFutureAndLeavesNoFileUnderItsName)
{
    struct Case
    {
        const char* name;
        bool async;
        bool writtenMeanwhile; // someone wrote a file under the recording's name while the save ran
    };
    const std::vector<Case> cases = {
        {"background save", true, false},
        {"background save, a file written under its name meanwhile", true, true},
        {"blocking save", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string dir = recordings() + "/" + std::to_string(&c - cases.data());
        ScriptedImageStream image;
        StreamRecorderAlgorithm alg({&image});
        alg.setSavePath(dir);
        alg.setSaveRecordingsAsync(c.async);
        alg.start();
        feed(alg, image, 1, 3);
        HeldSave held("no space left on device");
        if (!c.async)
            held.release();
        LogCapture log;
        alg.stop();
        ASSERT_TRUE(held.waitStarted());
        EXPECT_TRUE(filesIn(dir, ".vlo").empty());
        StreamRecorderAlgorithm::OwningDataListAsync taken = alg.takeOutputAsync();
        if (c.writtenMeanwhile)
        {
            ASSERT_EQ(1u, taken.files.size());
            std::ofstream(taken.files[0]) << "kept";
        }
        held.release();
        ASSERT_EQ(std::future_status::ready, taken.future.wait_for(bound));
        try
        {
            taken.future.get();
            ADD_FAILURE() << "the failed save completed as a success";
        }
        catch (const BackgroundExporter::SaveError& error)
        {
            EXPECT_EQ("no space left on device", error.reason());
            EXPECT_EQ(".vlo", fs::path(error.file()).extension());
            EXPECT_EQ(std::vector<std::string>{error.file()}, taken.files);
        }
        EXPECT_EQ(range(1, 3), numbers(*imageSets(taken.data).at(0)));
        EXPECT_EQ(1, log.countContaining("failed: no space left on device"));
        EXPECT_EQ(c.writtenMeanwhile ? 1u : 0u, filesIn(dir, ".vlo").size());
        EXPECT_EQ("", alg.lastRecordedFile());
        const std::vector<std::string> problems = alg.problems();
        ASSERT_EQ(1u, problems.size());
        EXPECT_NE(std::string::npos, problems[0].find("no space left on device"));

        // Held, and written by a later try (the exporter's failure was for one save): the line then says so,
        // until the next recording.
        alg.finishWriting();
        const std::vector<std::string> after = alg.problems();
        ASSERT_EQ(1u, after.size());
        EXPECT_NE(std::string::npos, after[0].find("after it was held")) << after[0];
        alg.start();
        EXPECT_TRUE(alg.problems().empty());
        alg.stop();
    }
}

// A folder that cannot be written was only found out at Stop, after the whole recording. Now Start tells, the
// recording goes on in memory, and a folder fixed meanwhile takes the save.
TEST_F(OutputTest, ASaveFolderThatCannotBeWrittenIsToldAtStart)
{
    const std::string blocker = m_dir.file("plain-file");
    struct Case
    {
        const char* name;
        std::string folder;
        bool live;
        bool fixedBeforeStop;
    };
    const std::vector<Case> cases = {
        {"under a regular file", blocker + "/recordings", false, false},
        {"under a regular file, live export", blocker + "/recordings", true, false},
        {"in /proc", "/proc/veltrano-nope", false, false},
        {"under a regular file removed before the stop", blocker + "/recordings", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ofstream(blocker) << "x";
        ScriptedImageStream image;
        StreamRecorderAlgorithm alg({&image});
        alg.setSavePath(c.folder);
        alg.setLiveStreamRecording(c.live);
        LogCapture log;
        alg.start();
        EXPECT_EQ(1, log.countContaining("Cannot save recordings into '" + c.folder + "'"));
        ASSERT_EQ(1u, alg.problems().size());
        EXPECT_NE(std::string::npos, alg.problems()[0].find(c.folder));
        feed(alg, image, 1, 4);
        if (c.fixedBeforeStop)
            fs::remove(blocker);
        alg.stop();
        StreamRecorderAlgorithm::OwningDataListAsync taken = alg.takeOutputAsync();
        ASSERT_EQ(std::future_status::ready, taken.future.wait_for(bound));
        EXPECT_EQ(range(1, 4), numbers(*imageSets(taken.data).at(0)));
        if (c.fixedBeforeStop)
        {
            EXPECT_NO_THROW(taken.future.get());
            EXPECT_EQ(1u, filesIn(c.folder, ".vlo").size());
            fs::remove_all(blocker);
            continue;
        }
        EXPECT_THROW(taken.future.get(), BackgroundExporter::SaveError);
        EXPECT_EQ(2u, alg.problems().size());
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace
{
    // What a file report was told, in order: (path, failure), a note as ("note: " + path, note).
    struct Told
    {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> lines;
        void install(Algorithm& algorithm)
        {
            algorithm.setFileReport(
                [this](const std::string& path, const std::string& failure, long long) {
                    std::lock_guard<std::mutex> lock(mutex);
                    lines.emplace_back(path, failure);
                },
                [this](const std::string& path, const std::string& note) {
                    std::lock_guard<std::mutex> lock(mutex);
                    lines.emplace_back("note: " + path, note);
                });
        }
        std::vector<std::pair<std::string, std::string>> get()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return lines;
        }
    };

    class Owner : public Algorithm
    {
    public:
        void compute() override { setStatus(Success); }
    };

    // A recorder of one image stream saving into `dir`, and what it tells of its files.
    struct Recorder
    {
        Recorder(const std::string& dir, bool live) : alg({&image})
        {
            told.install(alg);
            alg.setSavePath(dir);
            alg.setLiveStreamRecording(live);
        }
        // A recording of frames first..last, 40 ms apart, stopped and its output taken.
        StreamRecorderAlgorithm::OwningDataListAsync record(uint32_t first, uint32_t last)
        {
            alg.start();
            feed(alg, image, first, last, 40);
            alg.stop();
            return alg.takeOutputAsync();
        }

        ScriptedImageStream image;
        Told told;
        StreamRecorderAlgorithm alg;
    };
}

// The recorder used to leave its files to its panel: without a panel (or with one closed during the save) nothing
// was reported, and a recording that a multiple recorder started was told under whichever panel stopped it. Each
// save now tells the file report of the algorithm that answers for the recording, with paths in one form.
TEST_F(OutputTest, EachSaveReportsItsFilesToTheAlgorithmThatAnswersForTheRecording)
{
    for (const bool owned : {false, true})
    {
        SCOPED_TRACE(owned ? "started by another algorithm" : "its own");
        const std::string dir = recordings() + (owned ? "/owned/./" : "/own/../own");
        ScriptedImageStream image;
        Told recorderTold;
        Told ownerTold;
        Owner owner;
        ownerTold.install(owner);
        {
            StreamRecorderAlgorithm alg({&image});
            recorderTold.install(alg);
            alg.setSavePath(dir);
            alg.setLiveStreamRecording(true);
            alg.setSaveStreamingFramesKeptInMemory(2);
            if (owned)
                alg.setRecordingOwner(&owner);
            alg.start();
            feed(alg, image, 1, 8, 40);
            alg.stop();
            OwningDataList output = alg.takeOutput();
            ASSERT_EQ(1u, imageSets(output).size());
        }
        const std::string folder = fs::absolute(dir).lexically_normal().string();
        const std::vector<std::string> vlos = filesIn(folder, ".vlo");
        const std::vector<std::string> bins = filesIn(folder, ".bin");
        ASSERT_EQ(1u, vlos.size());
        ASSERT_EQ(1u, bins.size());
        const std::vector<std::pair<std::string, std::string>> expected = {{vlos[0], ""}, {bins[0], ""}};
        EXPECT_EQ(owned ? ownerTold.get() : recorderTold.get(), expected);
        EXPECT_TRUE((owned ? recorderTold.get() : ownerTold.get()).empty());
    }
}

// A change of the image count that does not stop the recording used to discard the containers recorded so far
// with their live exporters, unfinished: the frames before the change were lost and their live files left open
// and never reported. Each part now keeps its frames, its live files are finished, and the save reports them all.
TEST_F(OutputTest, ARecordingWhoseImageCountChangesKeepsAndReportsEveryPart)
{
    const std::string dir = recordings() + "/count";
    ScriptedImageStream image;
    Told told;
    OwningDataList output;
    {
        StreamRecorderAlgorithm alg({&image});
        told.install(alg);
        alg.setSavePath(dir);
        alg.setLiveStreamRecording(true);
        alg.setSaveStreamingFramesKeptInMemory(2);
        alg.setStopOnImageSizeChanged(false);
        alg.start();
        for (uint32_t n = 1; n <= 6; ++n)
        {
            SharedImageSet set;
            set.add(numbered(n));
            set.add(numbered(100 + n));
            auto frame = std::make_shared<ImageStreamData>(&image, std::move(set));
            frame->setTimestampDevice(40 * n);
            frame->setTimestampArrival(40 * n);
            alg.recorder(0)->onStreamData(frame);
        }
        feed(alg, image, 7, 10, 40);
        EXPECT_TRUE(alg.isRecording());
        alg.stop();
        output = alg.takeOutput();
    }
    const std::vector<std::string> vlos = filesIn(dir, ".vlo");
    const std::vector<std::string> bins = filesIn(dir, ".bin");
    ASSERT_EQ(1u, vlos.size());
    ASSERT_EQ(3u, bins.size());
    std::vector<std::pair<std::string, std::string>> expected = {{vlos[0], ""}};
    for (const std::string& bin : bins)
        expected.emplace_back(bin, "");
    std::vector<std::pair<std::string, std::string>> reported = told.get();
    ASSERT_FALSE(reported.empty());
    std::sort(reported.begin() + 1, reported.end());
    EXPECT_EQ(reported, expected);

    const std::vector<std::vector<uint32_t>> parts = {range(1, 6), range(101, 106), range(7, 10)};
    std::vector<std::string> incomplete;
    auto loaded = VeltranoFile(vlos[0]).load(-1, nullptr, &incomplete);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(incomplete.empty());
    const auto sets = imageSets(*loaded);
    ASSERT_EQ(parts.size(), sets.size());
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(parts[i], numbers(*sets[i])) << i;
    ASSERT_EQ(parts.size(), imageSets(output).size());
}

// A DICOM save of two image streams writes a file per image set: the report used to name only the first, so the
// second, whole on disk, was never listed.
TEST_F(OutputTest, ADicomSaveReportsEveryFileItWrites)
{
    ScriptedImageStream first("image 0");
    ScriptedImageStream second("image 1");
    StreamRecorderAlgorithm alg({&first, &second});
    alg.setSaveAsDicom(true);
    Told told;
    told.install(alg);
    alg.start();
    for (uint32_t f = 0; f < 3; ++f)
    {
        alg.recorder(0)->onStreamData(frameOf(first, numbered(f), 250 * (f + 1)));
        alg.recorder(1)->onStreamData(frameOf(second, numbered(f), 250 * (f + 1)));
    }
    alg.stop();
    OwningDataList output = alg.takeOutput();
    const auto written = filesIn(recordings(), ".dcm");
    ASSERT_EQ(2u, written.size());
    std::set<std::string> reported;
    for (const auto& [path, failure] : told.get())
    {
        EXPECT_EQ("", failure) << path;
        if (path.rfind("note: ", 0) != 0)
            reported.insert(fs::weakly_canonical(path).string());
    }
    std::set<std::string> onDisk;
    for (const std::string& path : written)
        onDisk.insert(fs::weakly_canonical(path).string());
    EXPECT_EQ(onDisk, reported);
}

// A failed save used to be the end of the recording: its failure was told at once and nothing tried again, so a
// job whose disk had room again long before its end lost every frame. The save is now held, tried again while the
// recorder lives and once more at the end (finishWriting): only the failure of that last try, or the recording's
// deletion before a try succeeded, is told, with the frames it loses; a try that succeeds is told as the written
// file, which loads them all, and the panel's line says it was written after it was held.
TEST_F(OutputTest, AFailedSaveIsTriedAgainAtTheEndAndOnlyItsFinalFailureIsTold)
{
    enum End
    {
        Saved,
        FailsAgain,
        Deleted,
    };
    struct Case
    {
        const char* name;
        bool live;
        End end;
        // What the data file's final failure says; empty when it is written.
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"in memory: the last try saves it", false, Saved, ""},
        {"live export: the last try saves it", true, Saved, ""},
        {"in memory: the last try fails too", false, FailsAgain, "25 frames of the recording's 25 are lost"},
        // The live image file holds every frame and is told as written: nothing is lost.
        {"live export: the last try fails too", true, FailsAgain, "stays under its name"},
        {"in memory: deleted before a try succeeded", false, Deleted,
         "deleted before a save succeeded (the last one failed: no space left on device); 25 frames of the recording's "
         "25 are lost"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string dir = recordings() + "/" + std::to_string(&c - cases.data());
        Recorder rec(dir, c.live);
        rec.alg.setSaveStreamingFramesKeptInMemory(c.live ? 2 : -1);
        // Every try fails until the case lets go: the retries while the recorder lives meet it too.
        FailingSaves failing("no space left on device");
        StreamRecorderAlgorithm::OwningDataListAsync taken = rec.record(1, 25);
        ASSERT_EQ(std::future_status::ready, taken.future.wait_for(bound));
        EXPECT_THROW(taken.future.get(), BackgroundExporter::SaveError);
        // Held, not given up: nothing is told yet, and the panel's status says so.
        EXPECT_TRUE(rec.told.get().empty());
        const std::vector<std::string> problems = rec.alg.problems();
        ASSERT_EQ(1u, problems.size());
        EXPECT_NE(std::string::npos, problems[0].find("failed: no space left on device")) << problems[0];
        EXPECT_NE(std::string::npos, problems[0].find("25 frames are held")) << problems[0];
        ASSERT_EQ(1u, imageSets(taken.data).size());
        ASSERT_EQ(25, imageSets(taken.data)[0]->size());

        if (c.end == Deleted)
            taken.data = OwningDataList();
        else
        {
            if (c.end == Saved)
                failing.release();
            rec.alg.finishWriting();
        }
        failing.release();
        const std::vector<std::pair<std::string, std::string>> lines = rec.told.get();
        const std::vector<std::string> vlos = filesIn(dir, ".vlo");
        ASSERT_EQ(c.live || c.end == Saved ? 1u : 0u, vlos.size());
        std::vector<std::string> failed;
        for (const auto& [path, failure] : lines)
            if (!failure.empty())
                failed.push_back(path + ": " + failure);
        if (c.end == Saved)
        {
            EXPECT_TRUE(failed.empty()) << failed[0];
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(vlos[0], lines[0].first);
            const std::vector<std::string> after = rec.alg.problems();
            ASSERT_EQ(1u, after.size());
            EXPECT_EQ(0u, after[0].find("Saved " + vlos[0] + " at try ")) << after[0];
            EXPECT_NE(std::string::npos, after[0].find("after it was held")) << after[0];
            std::vector<std::string> incomplete;
            auto loaded = VeltranoFile(vlos[0]).load(-1, nullptr, &incomplete);
            ASSERT_TRUE(loaded);
            EXPECT_TRUE(incomplete.empty());
            ASSERT_EQ(1u, imageSets(*loaded).size());
            EXPECT_EQ(range(1, 25), numbers(*imageSets(*loaded)[0]));
            continue;
        }
        ASSERT_EQ(1u, failed.size()) << ::testing::PrintToString(lines);
        EXPECT_NE(std::string::npos, failed[0].find(c.failure)) << failed[0];
        EXPECT_EQ(c.live, failed[0].find(" lost") == std::string::npos) << failed[0];
        if (c.live)
        {
            // The live image file, told as written, loads every frame.
            const std::vector<std::string> bins = filesIn(dir, ".bin");
            ASSERT_EQ(1u, bins.size());
            EXPECT_NE(std::find(lines.begin(), lines.end(), std::make_pair(bins[0], std::string())), lines.end());
            EXPECT_EQ(25, readerSummary(vlos[0])["items"].toArray()[0].toObject()["images"].toInt());
        }
    }
}

namespace
{
    // The ids of this process's threads whose OS name is `name`.
    std::vector<std::string> threadsNamed(const std::string& name)
    {
        std::vector<std::string> ids;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
        {
            std::ifstream comm(it->path() / "comm");
            std::string text;
            if (std::getline(comm, text) && text == name)
                ids.push_back(it->path().filename().string());
        }
        return ids;
    }

    // How often the thread has gone to sleep: a thread that wakes by itself adds one for every wake.
    long sleepsOf(const std::string& id)
    {
        std::ifstream status("/proc/self/task/" + id + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
        return -1;
    }
}

// Once a save had failed, the thread that tries held saves again woke every 200 ms for as long as the algorithm
// lived, and tried a save that failed for another reason than room only at the end. It now tries a held save on a
// backoff that doubles from 0.25 s to 4 s, whatever the failure, and sleeps while no save is held.
TEST_F(OutputTest, TheRetryThreadBacksOffWhileASaveIsHeldAndSleepsWhileNoneIs)
{
    const std::string dir = recordings() + "/sleeping-retry";
    ScriptedImageStream image;
    auto alg = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{&image});
    alg->setSavePath(dir);
    alg->start();
    feed(*alg, image, 1, 5, 40);
    StreamRecorderAlgorithm::OwningDataListAsync taken;
    // Its folder has room and can be written: only the tries themselves fail.
    FailingSaves failing("permission denied");
    alg->stop();
    taken = alg->takeOutputAsync();
    ASSERT_EQ(std::future_status::ready, taken.future.wait_for(bound));
    EXPECT_THROW(taken.future.get(), BackgroundExporter::SaveError);
    std::vector<std::string> retry;
    const auto end = std::chrono::steady_clock::now() + bound;
    while ((retry = threadsNamed("SaveRetry")).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_EQ(1u, retry.size());
    // Not a synchronisation but the span looked at: 2 s after the first failure, in which a thread polling every
    // 200 ms tries ten times, and the backoff (after 0.25, 0.75 and 1.75 s) three times at most.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(failing.failed(), 4);
    EXPECT_GE(failing.failed(), 1);
    // Tried again while the recorder lives, not only at its end: written once the tries succeed.
    failing.release();
    const auto written = std::chrono::steady_clock::now() + bound;
    while ((alg->heldSaveBytes() > 0 || filesIn(dir, ".vlo").empty()) && std::chrono::steady_clock::now() < written)
        std::this_thread::yield();
    ASSERT_EQ(1u, filesIn(dir, ".vlo").size());
    EXPECT_EQ(0u, alg->heldSaveBytes());
    const long before = sleepsOf(retry[0]);
    ASSERT_GE(before, 0);
    // No save held: two seconds in which the thread does not wake, where polling every 200 ms would wake ten
    // times. Two are allowed: the thread may still be ending the round that wrote the save (a lock it waits for
    // counts as a sleep too, and under the thread sanitizer locks are slow), and then begin its sleep.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(sleepsOf(retry[0]) - before, 2) << "the retry thread woke with no save held";
    alg->finishWriting();
    EXPECT_EQ(1u, filesIn(dir, ".vlo").size());
    alg.reset();
    EXPECT_TRUE(threadsNamed("SaveRetry").empty());
}

namespace
{
    // Waits (bounded) until `told` holds `n` lines of written files, or a failure.
    bool awaitWritten(Told& told, size_t n)
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;)
        {
            size_t written = 0;
            bool failed = false;
            for (const auto& [path, failure] : told.get())
            {
                written += failure.empty() && path.rfind("note: ", 0) != 0;
                failed = failed || !failure.empty();
            }
            if (written >= n || failed)
                return written >= n;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool startsWithDicomPreamble(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::string head(132, '\0');
        in.read(head.data(), 132);
        return in && head.compare(128, 4, "DICM") == 0;
    }
}

// A held save used to be written with whatever its recorder was set to when it was tried again: a raw recording
// held while the user switched compression on for the next one came out FFV1-compressed, and a DICOM toggle wrote
// the other format under the held name. A held save now writes what its first try would have written.
TEST_F(OutputTest, AHeldSaveKeepsTheSettingsItWasRecordedWith)
{
    struct Case
    {
        const char* name;
        bool compress;
        bool dicom;
        // What the second recording is set to before its start.
        std::function<void(StreamRecorderAlgorithm&)> change;
    };
    const std::vector<Case> cases = {
        {"raw, then compression on", false, false, [](StreamRecorderAlgorithm& a) { a.setCompressSave(true); }},
        {"compressed, then compression off", true, false, [](StreamRecorderAlgorithm& a) { a.setCompressSave(false); }},
        {"native, then DICOM on", false, false, [](StreamRecorderAlgorithm& a) { a.setSaveAsDicom(true); }},
        {"DICOM, then DICOM off", false, true, [](StreamRecorderAlgorithm& a) { a.setSaveAsDicom(false); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string dir = recordings() + "/settings-" + std::to_string(&c - cases.data());
        Recorder rec(dir, false);
        rec.alg.setCompressSave(c.compress);
        rec.alg.setSaveAsDicom(c.dicom);
        FailingSaves failing("no space left on device");
        StreamRecorderAlgorithm::OwningDataListAsync first = rec.record(1, 6);
        ASSERT_EQ(std::future_status::ready, first.future.wait_for(bound));
        ASSERT_EQ(1u, first.files.size());
        const std::string held = first.files[0];
        // The next recording, with the setting changed, is held too.
        c.change(rec.alg);
        StreamRecorderAlgorithm::OwningDataListAsync second = rec.record(7, 9);
        ASSERT_EQ(std::future_status::ready, second.future.wait_for(bound));
        ASSERT_EQ(1u, second.files.size());
        EXPECT_TRUE(rec.told.get().empty());
        failing.release();
        ASSERT_TRUE(awaitWritten(rec.told, 2)) << ::testing::PrintToString(rec.told.get());

        // Each file as its own recording's settings make it.
        for (const auto& [file, compress, dicom, frames] :
             {std::make_tuple(held, c.compress, c.dicom, range(1, 6)),
              std::make_tuple(second.files[0], rec.alg.compressSave(), rec.alg.saveAsDicom(), range(7, 9))})
        {
            SCOPED_TRACE(file);
            ASSERT_TRUE(fs::exists(file));
            EXPECT_EQ(dicom, fs::path(file).extension() == ".dcm");
            EXPECT_EQ(dicom, startsWithDicomPreamble(file));
            if (dicom)
                continue;
            const QJsonObject item = readerSummary(file)["items"].toArray()[0].toObject();
            EXPECT_EQ(static_cast<int>(frames.size()), item["images"].toInt());
            for (const QJsonValue encoding : item["encodings"].toArray())
                EXPECT_EQ(compress, encoding.toInt() != 0);
            if (!compress)
            {
                std::vector<uint32_t> numbersRead;
                for (const QJsonValue n : item["numbers"].toArray())
                    numbersRead.push_back(static_cast<uint32_t>(n.toInt()));
                EXPECT_EQ(frames, numbersRead);
            }
        }
    }
}

// Held saves live in memory, and nothing bounded them: a disk that stayed full took recording after recording
// into memory. At their bound no recording starts, with one line in the log and the panel's status; nothing held
// is dropped, and once the held saves are written their memory no longer counts and recording starts again.
TEST_F(OutputTest, HeldSavesAtTheirBoundRefuseANewRecordingAndDropNothing)
{
    const std::string dir = recordings() + "/bound";
    // Five 16 x 8 frames take 640 bytes: one held recording reaches a bound of 600.
    HeldSaveQueue::setBoundForTesting(600);
    Utils::ScopeGuard unbound([] { HeldSaveQueue::setBoundForTesting(0); });
    Recorder rec(dir, false);
    FailingSaves failing("no space left on device");
    StreamRecorderAlgorithm::OwningDataListAsync taken = rec.record(1, 5);
    ASSERT_EQ(std::future_status::ready, taken.future.wait_for(bound));
    EXPECT_EQ(640u, rec.alg.heldSaveBytes());

    {
        LogCapture log;
        rec.alg.start();
        EXPECT_FALSE(rec.alg.isRecording());
        const std::string refused = "Not recording: the saves held for another try take 0 MB of memory, their limit is "
                                    "0 MB; recording is possible again once they are written.";
        EXPECT_EQ(1, log.count(4, category, refused));
        const std::vector<std::string> problems = rec.alg.problems();
        EXPECT_EQ(1, std::count(problems.begin(), problems.end(), refused)) << ::testing::PrintToString(problems);
        // The held save keeps its line beside it.
        EXPECT_EQ(1, std::count_if(problems.begin(), problems.end(), [](const std::string& line) {
                      return line.find("5 frames are held") != std::string::npos;
                  }));
        const int before = rec.alg.recordedFrames();
        feed(rec.alg, rec.image, 6, 8, 40);
        EXPECT_EQ(before, rec.alg.recordedFrames());
    }

    // Nothing held was dropped: written in full once the tries succeed, and its memory no longer counts.
    failing.release();
    ASSERT_TRUE(awaitWritten(rec.told, 1)) << ::testing::PrintToString(rec.told.get());
    EXPECT_EQ(0u, rec.alg.heldSaveBytes());
    const std::vector<std::string> vlos = filesIn(dir, ".vlo");
    ASSERT_EQ(1u, vlos.size());
    auto loaded = VeltranoFile(vlos[0]).load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(range(1, 5), numbers(*imageSets(*loaded).at(0)));
    rec.alg.start();
    EXPECT_TRUE(rec.alg.isRecording());
    feed(rec.alg, rec.image, 9, 10, 40);
    rec.alg.stop();
    rec.alg.finishWriting();
    EXPECT_EQ(2u, filesIn(dir, ".vlo").size());
}

// A held save whose folder was removed was lost, though the disk had room: nothing made the folder again, and
// one whose folder was replaced by a file was tried again only at the job's end. Both are written while the
// recorder lives once the folder can take them, and the log says why a held save still waits.
TEST_F(OutputTest, AHeldSaveIsWrittenWhenItsRemovedOrReplacedFolderCanTakeItAgain)
{
    for (const bool replaced : {false, true})
    {
        SCOPED_TRACE(replaced ? "folder replaced by a file" : "folder removed");
        const std::string dir = recordings() + (replaced ? "/replaced" : "/removed");
        Recorder rec(dir, false);
        LogCapture log;
        {
            FailingSaves failing("no space left on device");
            StreamRecorderAlgorithm::OwningDataListAsync taken = rec.record(1, 7);
            ASSERT_EQ(std::future_status::ready, taken.future.wait_for(bound));
            fs::remove_all(dir);
            // A look of the retries may make the folder again in between: replaced until it stays a file.
            for (int i = 0; replaced && !fs::is_regular_file(dir) && i < 100; ++i)
            {
                fs::remove_all(dir);
                std::ofstream(dir) << "not a folder";
            }
            ASSERT_EQ(replaced, fs::is_regular_file(dir));
            // Held data lives where it was handed over.
            rec.alg.keepOutput(std::move(taken));
        }
        if (replaced)
        {
            // Looked at, found wanting, and said so once; then the file goes.
            const auto end = std::chrono::steady_clock::now() + bound;
            while (log.countContaining("is still held: its folder " + dir) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(1, log.countContaining("is still held: its folder " + dir));
            EXPECT_TRUE(rec.told.get().empty());
            fs::remove(dir);
        }
        ASSERT_TRUE(awaitWritten(rec.told, 1)) << ::testing::PrintToString(rec.told.get());
        const std::vector<std::string> vlos = filesIn(dir, ".vlo");
        ASSERT_EQ(1u, vlos.size());
        auto loaded = VeltranoFile(vlos[0]).load();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(range(1, 7), numbers(*imageSets(*loaded).at(0)));
        EXPECT_EQ(1, log.countContaining(", after it was held."));
    }
}
