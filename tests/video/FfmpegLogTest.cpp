// FFmpeg's messages and ours share stderr, as a host's merged output does: each line must reach it in one
// write, or a line of one can land inside a line of the other when a thread is preempted between the pieces.
// Stderr goes to a sequenced-packet socket here, which keeps every write a record of its own. A decoder's
// lines, which a hostile sender drives, are limited by the log per message text, whatever the peer's bytes
// make of it: a few, then one a second with a count.
#include "Stream/video/FfmpegLog.h"

#include "Host/core/Log.h"
#include "Host/core/LogCapture.h"
#include "Host/core/LogRepeatLimit.h"
#include "Host/testing/LogLineBound.h"

#include "VideoTestSupport.h"

#include <gtest/gtest.h>

extern "C"
{
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    AVClass makeClass()
    {
        AVClass avClass{};
        avClass.class_name = "Prober";
        avClass.item_name = av_default_item_name;
        avClass.version = LIBAVUTIL_VERSION_INT;
        return avClass;
    }
    const AVClass kClass = makeClass();
    struct Context
    {
        const AVClass* avClass = &kClass;
    };

    AVClass makeDecoderClass()
    {
        AVClass avClass = makeClass();
        avClass.class_name = "Decoder";
        avClass.category = AV_CLASS_CATEGORY_DECODER;
        return avClass;
    }
    const AVClass kDecoderClass = makeDecoderClass();
    struct DecoderContext
    {
        const AVClass* avClass = &kDecoderClass;
    };
}

TEST(FfmpegLog, LinesOfBothLogsStayWholeWhenWrittenFromTwoThreads)
{
    FfmpegLog::writeWholeLines();
    FfmpegLog::writeWholeLines();  // a second call keeps the first
    av_log_set_level(AV_LOG_INFO);
    // Lines that all differ, fewer than the log's table of keys holds: none is held back.
    constexpr int kLines = 200;

    Testing::CapturedStderr captured;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread ffmpeg([started] {
        Context context;
        started.wait();
        for (int k = 0; k < kLines; ++k)
            av_log(&context, AV_LOG_WARNING, "ffmpeg line %d\n", k);
        av_log(&context, AV_LOG_DEBUG, "below the level\n");
    });
    go.set_value();
    for (int k = 0; k < kLines; ++k)
        Log::log(2, "Test", "our line " + std::to_string(k));
    ffmpeg.join();
    const std::vector<std::string> writes = captured.finish();

    const std::regex ours(R"(\[INFO\] Test: our line \d+\n)");
    const std::regex theirs(R"(\[WARNING\] FFmpeg: \[Prober @ 0x[0-9a-f]+\] ffmpeg line \d+\n)");
    int ourLines = 0, theirLines = 0, broken = 0;
    for (const std::string& write : writes)
    {
        if (std::regex_match(write, ours))
            ++ourLines;
        else if (std::regex_match(write, theirs))
            ++theirLines;
        else if (++broken <= 3)
            ADD_FAILURE() << "not one whole line: \"" << write << '"';
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(ourLines, kLines);
    EXPECT_EQ(theirLines, kLines);
}

// Two threads repeat two messages of a decoder as fast as they can, with numbers that differ in every line: one
// whole, one written in two pieces (whose second piece must stay with its first). Each message goes out a few
// times, then once a second at most; the counts of what was held back add up to every message.
TEST(FfmpegLog, ADecodersRepeatedLinesAreLimitedPerMessageWithACount)
{
    FfmpegLog::writeWholeLines();
    av_log_set_level(AV_LOG_INFO);
    constexpr int kLines = 2000;
    constexpr int kThreads = 2;

    const Testing::LogLineBound lineBound;
    LogCapture log(3);
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            DecoderContext context;
            for (int k = 0; k < kLines; ++k)
            {
                av_log(&context, AV_LOG_ERROR, "packet %d is broken\n", k);
                av_log(&context, AV_LOG_WARNING, "split ");
                av_log(&context, AV_LOG_WARNING, "in two %d\n", k);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    Log::flushHeld();

    const std::regex whole(R"(\[Decoder @ 0x[0-9a-f]+\] packet \d+ is broken)");
    const std::regex split(R"(\[Decoder @ 0x[0-9a-f]+\] split in two \d+)");
    uint64_t wholeCount = 0, splitCount = 0;
    size_t wholeRecords = 0, splitRecords = 0;
    const std::vector<Log::Record> records = log.records();
    const size_t bound = lineBound.perKey();
    for (const Log::Record& record : records)
    {
        ASSERT_EQ(record.category, "FFmpeg") << record.message;
        const std::string last = record.message.substr(record.message.find('[') == 0 ? 0 : record.message.find(": [") + 2);
        if (std::regex_match(last, whole))
        {
            EXPECT_EQ(record.level, 4);
            wholeCount += record.count;
            ++wholeRecords;
        }
        else if (std::regex_match(last, split))
        {
            EXPECT_EQ(record.level, 3);
            splitCount += record.count;
            ++splitRecords;
        }
        else
            ADD_FAILURE() << "unexpected line: " << record.message;
    }
    std::cout << "FIGURE " << kThreads * kLines << " repeats of each of two decoder messages in " << seconds
              << " s: " << wholeRecords << " and " << splitRecords << " lines" << std::endl;

    // The burst, then at most what the log's repeat limit lets one message write in the time it had (a thread
    // stalled for a whole window starts its message afresh).
    EXPECT_GE(wholeRecords, size_t(LogRepeatLimit::kFreeLines));
    EXPECT_LE(wholeRecords, bound);
    EXPECT_GE(splitRecords, size_t(LogRepeatLimit::kFreeLines));
    EXPECT_LE(splitRecords, bound);
    EXPECT_EQ(wholeCount, static_cast<uint64_t>(kThreads * kLines));
    EXPECT_EQ(splitCount, static_cast<uint64_t>(kThreads * kLines));
}

// An encoder opened again for every run logs the same lines from a new context each time, whose address FFmpeg's
// prefix names: the lines of a thousand openings are limited as one message, and a second message stays apart.
TEST(FfmpegLog, AnEncodersLinesAreLimitedByMessageWhateverTheContextsAddress)
{
    FfmpegLog::writeWholeLines();
    av_log_set_level(AV_LOG_INFO);
    constexpr int kOpenings = 1000;

    LogCapture log(3);
    const auto begin = std::chrono::steady_clock::now();
    {
        // All alive at once: each opening's context has an address of its own.
        std::vector<Context> contexts(kOpenings);
        for (Context& context : contexts)
        {
            av_log(&context, AV_LOG_ERROR, "Cannot load the device library\n");
            av_log(&context, AV_LOG_WARNING, "No device found\n");
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    Log::flushHeld();

    const std::regex load(R"(\[Prober @ 0x[0-9a-f]+\] Cannot load the device library)");
    const std::regex device(R"(\[Prober @ 0x[0-9a-f]+\] No device found)");
    uint64_t loadCount = 0, deviceCount = 0;
    int loadRecords = 0, deviceRecords = 0;
    for (const Log::Record& record : log.records())
    {
        ASSERT_EQ(record.category, "FFmpeg") << record.message;
        const std::string last = record.message.substr(record.message.find('[') == 0 ? 0 : record.message.find(": [") + 2);
        if (std::regex_match(last, load))
        {
            loadCount += record.count;
            ++loadRecords;
        }
        else if (std::regex_match(last, device))
        {
            deviceCount += record.count;
            ++deviceRecords;
        }
        else
            ADD_FAILURE() << "unexpected line: " << record.message;
    }
    const int bound = LogRepeatLimit::kFreeLines + 2 * (1 + static_cast<int>(seconds)) + 1;
    EXPECT_GE(loadRecords, 1);
    EXPECT_LE(loadRecords, bound);
    EXPECT_GE(deviceRecords, 1);
    EXPECT_LE(deviceRecords, bound);
    EXPECT_EQ(loadCount, static_cast<uint64_t>(kOpenings));
    EXPECT_EQ(deviceCount, static_cast<uint64_t>(kOpenings));
}
