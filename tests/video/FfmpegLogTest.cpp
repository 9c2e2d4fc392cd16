// FFmpeg's messages and ours share stderr, as a host's merged output does: each line must reach it in one
// write, or a line of one can land inside a line of the other when a thread is preempted between the pieces.
// Stderr goes to a sequenced-packet socket here, which keeps every write a record of its own. A decoder's
// repeated lines, which a hostile sender drives, go out once a second per message with a count in our log.
#include "Stream/video/FfmpegLog.h"

#include "Host/core/Log.h"
#include "Host/core/LogCapture.h"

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

    // The count a summary line stands for ("<n> FFmpeg lines of this kind since the last line, the last: ...").
    uint64_t summaryCount(const std::string& message)
    {
        const size_t at = message.find(" FFmpeg lines of this kind since the last line, the last: ");
        return at == std::string::npos ? 0 : std::stoull(message.substr(0, at));
    }
}

TEST(FfmpegLog, LinesOfBothLogsStayWholeWhenWrittenFromTwoThreads)
{
    FfmpegLog::writeWholeLines();
    FfmpegLog::writeWholeLines();  // a second call keeps the first
    av_log_set_level(AV_LOG_INFO);
    constexpr int kLines = 3000;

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
    // Told apart by letters: lines that differ only in their numbers are one shape, which stderr holds back
    // after a few.
    const auto letters = [](int k) {
        std::string text;
        for (; k > 0 || text.empty(); k /= 26)
            text += char('a' + k % 26);
        return text;
    };
    for (int k = 0; k < kLines; ++k)
        Log::log(2, "Test", "our line " + letters(k));
    ffmpeg.join();
    const std::vector<std::string> writes = captured.finish();

    const std::regex ours(R"(\[INFO\] Test: our line [a-z]+\n)");
    const std::regex theirs(R"(\[Prober @ 0x[0-9a-f]+\] ffmpeg line \d+\n)");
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

// Two threads repeat two messages of a decoder as fast as they can: one whole, one written in two pieces (whose
// second piece must follow its first, held back or not). Each goes out once a second at most; what was held
// back is counted in warnings of our log, which add up to every message; lines of a context that is no decoder
// (the test above) are never held back.
TEST(FfmpegLog, ADecodersRepeatedLinesGoOutOnceASecondWithACount)
{
    FfmpegLog::writeWholeLines();
    av_log_set_level(AV_LOG_INFO);
    constexpr int kLines = 2000;
    constexpr int kThreads = 2;

    LogCapture log(3);
    Testing::CapturedStderr captured;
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
    FfmpegLog::flushHeldBack(true);
    const std::vector<std::string> writes = captured.finish();

    const std::regex whole(R"(\[Decoder @ 0x[0-9a-f]+\] packet \d+ is broken\n)");
    const std::regex firstPiece(R"(\[Decoder @ 0x[0-9a-f]+\] split )");
    const std::regex secondPiece(R"(in two \d+\n)");
    int wholeLines = 0, firstPieces = 0, secondPieces = 0, other = 0;
    for (const std::string& write : writes)
    {
        if (std::regex_match(write, whole))
            ++wholeLines;
        else if (std::regex_match(write, firstPiece))
            ++firstPieces;
        else if (std::regex_match(write, secondPiece))
            ++secondPieces;
        else if (++other <= 3)
            ADD_FAILURE() << "unexpected write: \"" << write << '"';
    }
    uint64_t heldWhole = 0, heldSplit = 0;
    int summaries = 0;
    for (const Log::Record& record : log.records())
    {
        ASSERT_EQ(record.category, "FFmpeg") << record.message;
        EXPECT_EQ(record.level, 3);
        ++summaries;
        // A single held-back line is logged as itself, through our log.
        const uint64_t count = std::max<uint64_t>(summaryCount(record.message), 1);
        if (record.message.find("is broken") != std::string::npos)
            heldWhole += count;
        else if (record.message.find("] split") != std::string::npos)
            heldSplit += count;
        else
            ADD_FAILURE() << "unexpected summary: " << record.message;
    }
    std::cout << "FIGURE " << kThreads * kLines << " repeats of each of two decoder messages in " << seconds
              << " s: " << wholeLines << " and " << firstPieces << " written, " << summaries << " summary lines"
              << std::endl;

    const int bound = 1 + static_cast<int>(seconds);
    EXPECT_GE(wholeLines, 1);
    EXPECT_LE(wholeLines, bound);
    EXPECT_GE(firstPieces, 1);
    EXPECT_LE(firstPieces, bound);
    EXPECT_EQ(secondPieces, firstPieces);
    EXPECT_EQ(heldWhole + static_cast<uint64_t>(wholeLines), static_cast<uint64_t>(kThreads * kLines));
    EXPECT_EQ(heldSplit + static_cast<uint64_t>(firstPieces), static_cast<uint64_t>(kThreads * kLines));
    EXPECT_LE(summaries, 2 * (bound + 1));
}
