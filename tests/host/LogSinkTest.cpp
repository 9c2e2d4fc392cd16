// What the log writes for any message: one line, with the bytes that could break it or drive a terminal
// escaped (on stderr and in the records every sink gets), and, on stderr, no more than a handful a second of
// lines of one shape, the rest counted in one line when their second ends. Checked on the stream itself:
// stderr goes to a file while a case runs.
#include "Host/core/Log.h"

#include "Host/core/LogCapture.h"
#include "Host/core/LogRepeatLimit.h"
#include "Host/core/EscapedLine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    using Clock = std::chrono::steady_clock;

    // Sends stderr to a temporary file for the life of the object.
    class StderrFile
    {
    public:
        StderrFile()
        {
            std::fflush(stderr);
            m_saved = ::dup(STDERR_FILENO);
            m_file = std::tmpfile();
            ::dup2(::fileno(m_file), STDERR_FILENO);
        }
        ~StderrFile()
        {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            std::fclose(m_file);
        }
        StderrFile(const StderrFile&) = delete;
        StderrFile& operator=(const StderrFile&) = delete;

        std::vector<std::string> lines() const
        {
            std::fflush(stderr);
            std::string text;
            char buffer[65536];
            size_t offset = 0;
            for (;;)
            {
                const ssize_t n = ::pread(::fileno(m_file), buffer, sizeof buffer, off_t(offset));
                if (n <= 0)
                    break;
                text.append(buffer, size_t(n));
                offset += size_t(n);
            }
            std::vector<std::string> out;
            std::istringstream stream(text);
            for (std::string line; std::getline(stream, line);)
                out.push_back(line);
            return out;
        }

        // The lines that contain `text`, waiting up to `bound` until there are at least `count`.
        std::vector<std::string> linesWith(const std::string& text, size_t count = 0,
                                           std::chrono::milliseconds bound = std::chrono::milliseconds(0)) const
        {
            const auto end = Clock::now() + bound;
            for (;;)
            {
                std::vector<std::string> found;
                for (const std::string& line : lines())
                    if (line.find(text) != std::string::npos)
                        found.push_back(line);
                if (found.size() >= count || Clock::now() >= end)
                    return found;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }

    private:
        int m_saved = -1;
        std::FILE* m_file = nullptr;
    };

    TEST(LogSink, EscapedLineKeepsValidUtf8AndEscapesTheRest)
    {
        struct Case
        {
            const char* name;
            std::string text;
            std::string expected;
        };
        const Case cases[] = {
            {"plain", "Client 127.0.0.1:4000 left", "Client 127.0.0.1:4000 left"},
            {"line breaks and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
            {"escape sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
            {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
            {"valid UTF-8 of every length", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80",
             "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80"},
            {"C1 control CSI and NEL", "\xc2\x9b" "31m \xc2\x85", "\\u009b31m \\u0085"},
            {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
            {"first and last C1 control", "\xc2\x80" "a\xc2\x9f", "\\u0080a\\u009f"},
            {"bidi override, embedding, isolate and marks",
             "\xe2\x80\xae" "gnp.exe \xe2\x80\xaa \xe2\x81\xa6 \xe2\x81\xa9 \xe2\x80\x8e\xe2\x80\x8f \xd8\x9c",
             "\\u202egnp.exe \\u202a \\u2066 \\u2069 \\u200e\\u200f \\u061c"},
            {"zero-width characters, byte order mark and soft hyphen",
             "a\xe2\x80\x8b" "b\xe2\x80\x8c" "c\xe2\x80\x8d" "d\xef\xbb\xbf" "e\xc2\xad" "f\xe2\x81\xa0",
             "a\\u200bb\\u200cc\\u200dd\\ufeffe\\u00adf\\u2060"},
            {"tag characters and other format characters above U+FFFF",
             "\xf3\xa0\x80\x81" "x\xf3\xa0\x81\xbf" "y\xf0\x91\x82\xbd",
             "\\U000e0001x\\U000e007fy\\U000110bd"},
            {"neighbours of the format characters stay", "\xc2\xa0\xe2\x80\x90\xe2\x81\xb0\xf3\xa0\x82\x80",
             "\xc2\xa0\xe2\x80\x90\xe2\x81\xb0\xf3\xa0\x82\x80"},
            {"stray continuation and lone lead", "\x80 \xc3", "\\x80 \\xc3"},
            {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
            {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
            {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
            {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
            {"cut off at the end", "ok \xe2\x9c", "ok \\xe2\\x9c"},
            {"backslash stays", "C:\\path", "C:\\path"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(String::escapedLine(c.text), c.expected);
            EXPECT_EQ(String::isSafeLine(c.text), c.text == c.expected);
        }
    }

    // The forged line of a hostile device name: one line, in the records and on stderr.
    TEST(LogSink, AMessageWithLineBreaksEscapesAndInvalidUtf8IsOneEscapedLine)
    {
        StderrFile err;
        LogCapture capture(2, true);
        const std::string forged = "Tr\n[ERROR] FORGED\x1b[31m\xff\xfe \xc3\xa9t\xc3\xa9\r\n";
        Log::log(4, "IgtlConnection", "Bad CRC from device " + forged);
        Log::log(3, "Cat\negory\x1b", "x");

        const std::string escaped = "Bad CRC from device Tr\\n[ERROR] FORGED\\x1b[31m\\xff\\xfe \xc3\xa9t\xc3\xa9\\r\\n";
        EXPECT_EQ(capture.count(4, "IgtlConnection", escaped), 1);
        EXPECT_EQ(capture.count(3, "Cat\\negory\\x1b", "x"), 1);
        const auto lines = err.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[ERROR] IgtlConnection: " + escaped);
        EXPECT_EQ(lines[1], "[WARNING] Cat\\negory\\x1b: x");
        for (const std::string& line : lines)
            EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }

    TEST(LogSink, TheShapeOfALineLeavesNumbersAndQuotedPartsAside)
    {
        const auto same = [](const char* a, const char* b) {
            return LogRepeatLimit::shapeOf(a) == LogRepeatLimit::shapeOf(b);
        };
        EXPECT_TRUE(same("Client 127.0.0.1:40000 left", "Client 10.1.2.3:5 left"));
        EXPECT_TRUE(same("Frame 12 of 'cam-1' dropped", "Frame 99812 of 'another camera' dropped"));
        EXPECT_TRUE(same("at 0x7ffd12ab: 1.5 ms", "at 0x1f: 22.75 ms"));
        EXPECT_TRUE(same("device \"a\" can't send", "device \"bbb\" can't send"));
        EXPECT_FALSE(same("Client left", "Client joined"));
        EXPECT_FALSE(same("can't send 'x'", "cannot send 'x'"));
        EXPECT_FALSE(same("Frame 1 dropped", "Frame  dropped"));
    }

    // 10,000 lines of one shape within a second: the first few as they come, the rest in one count once their
    // second is over, while lines of other shapes logged in between all go out.
    TEST(LogSink, ALineRepeatedTenThousandTimesGivesAHandfulAndACount)
    {
        StderrFile err;
        LogCapture capture(2, true);
        const auto begin = Clock::now();
        for (int i = 0; i < 10000; ++i)
        {
            Log::log(3, "Flood", "Packet " + std::to_string(i) + " from 'peer-" + std::to_string(i % 7) +
                                     "' does not decode");
            if (i % 2500 == 0)
                Log::log(3, "Flood", "A distinct line " + std::string(1, char('a' + i / 2500)));
        }
        const auto spent = Clock::now() - begin;
        ASSERT_LT(spent, LogRepeatLimit::kWindow) << "the flood must fit one window for this count";
        EXPECT_EQ(capture.countContaining(" does not decode"), 10000) << "sinks see every record";

        const auto counted = err.linesWith("similar lines held back", 1, std::chrono::milliseconds(10000));
        ASSERT_EQ(counted.size(), 1u);
        EXPECT_EQ(counted[0], "[WARNING] Flood: 9995 similar lines held back, the last: Packet 9999 from 'peer-" +
                                  std::to_string(9999 % 7) + "' does not decode");
        const auto flood = err.linesWith(" does not decode");
        ASSERT_EQ(flood.size(), size_t(LogRepeatLimit::kFreeLines) + 1);
        for (int i = 0; i < LogRepeatLimit::kFreeLines; ++i)
            EXPECT_EQ(flood[size_t(i)], "[WARNING] Flood: Packet " + std::to_string(i) + " from 'peer-" +
                                            std::to_string(i) + "' does not decode");
        EXPECT_EQ(err.linesWith("A distinct line ").size(), 4u) << "other shapes are not held back";
    }

    // Four threads flooding two shapes and a third shape logged once a thread: the same bound, every distinct
    // line, and the counts add up to what was held.
    TEST(LogSink, ConcurrentFloodsAreLimitedPerShape)
    {
        StderrFile err;
        constexpr int kThreads = 4;
        constexpr int kLines = 2500;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    Log::log(4, "Threads", (t % 2 ? "Read " : "Write ") + std::to_string(i) + " failed");
                Log::log(2, "Threads", "Thread " + std::string(1, char('a' + t)) + " done");
            });
        for (auto& thread : threads)
            thread.join();
        for (const char* kind : {"Read ", "Write "})
        {
            SCOPED_TRACE(kind);
            const auto lines = err.linesWith(std::string("] Threads: ") + kind, 0);
            const auto counts = err.linesWith(std::string("the last: ") + kind, 1, std::chrono::milliseconds(10000));
            ASSERT_GE(counts.size(), 1u);
            uint64_t held = 0;
            for (const std::string& line : counts)
                held += std::stoull(line.substr(line.find("] Threads: ") + 11));
            EXPECT_EQ(lines.size() + held, size_t(2 * kLines));
            EXPECT_LE(lines.size(), size_t(LogRepeatLimit::kFreeLines) + 4);
        }
        EXPECT_EQ(err.linesWith(" done").size(), size_t(kThreads));
    }

    // More shapes than the table holds: none is held back, so none is lost.
    TEST(LogSink, ShapesBeyondTheTableAreNeverHidden)
    {
        StderrFile err;
        const size_t shapes = 2 * LogRepeatLimit::kMaxShapes;
        std::string word = "aaaa";
        for (size_t i = 0; i < shapes; ++i)
        {
            word[0] = char('a' + i % 26);
            word[1] = char('a' + i / 26 % 26);
            word[2] = char('a' + i / 676 % 26);
            Log::log(2, "Shapes", "Shape " + word);
        }
        EXPECT_EQ(err.linesWith("] Shapes: Shape ").size(), shapes);
    }
}
