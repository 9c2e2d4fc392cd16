// What the log writes for any message: one line, with the bytes that could break it or drive a terminal
// escaped (on stderr and in the records every sink gets). Checked on the stream itself: stderr goes to a file
// while a case runs. The limit on lines that repeat is LogRepeatLimitTest's.
#include "Host/core/Log.h"

#include "Host/core/LogCapture.h"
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
        // Redirecting descriptor 2 itself catches output by every route that ends there: C stdio,
        // std::cerr and raw writes.
        StderrFile()
        {
            // Text still buffered belongs to the old stderr, so it has to leave before the
            // descriptor changes.
            std::fflush(stderr);
            // dup2 closes what descriptor 2 refers to, so this duplicate is what keeps the
            // original stream reachable for the destructor.
            m_saved = ::dup(STDERR_FILENO);
            m_file = std::tmpfile();
            ::dup2(::fileno(m_file), STDERR_FILENO);
        }
        ~StderrFile()
        {
            // Flushed while descriptor 2 still points at the file; after the dup2 below, buffered
            // text would come out on the real stderr.
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            // Closing a tmpfile also deletes it, so a case leaves nothing on disk.
            std::fclose(m_file);
        }
        // A copy would restore and close the same descriptors a second time.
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
                // Descriptor 2 and m_file share one file offset after dup2. pread takes its own
                // offset and leaves the shared one alone, so the next log line is still appended
                // at the end.
                const ssize_t n = ::pread(::fileno(m_file), buffer, sizeof buffer, off_t(offset));
                if (n <= 0)
                    break;
                text.append(buffer, size_t(n));
                offset += size_t(n);
            }
            std::vector<std::string> out;
            std::istringstream stream(text);
            // getline drops only the "\n": a "\r" stays in the line, a last line without a break
            // still counts, and an empty file gives no lines.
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
                // Started afresh each round because lines() rereads the whole file; keeping it
                // would count earlier matches again.
                std::vector<std::string> found;
                for (const std::string& line : lines())
                    if (line.find(text) != std::string::npos)
                        found.push_back(line);
                // Tested after a read, so the defaults (count 0, bound 0) give exactly one look.
                // On timeout the result may hold fewer than `count` lines, so callers must check
                // its size.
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
            // A line is safe exactly when escaping leaves it unchanged, so a new row checks both
            // functions and they cannot drift apart.
            EXPECT_EQ(String::isSafeLine(c.text), c.text == c.expected);
        }
    }

    // The forged line of a hostile device name: one line, in the records and on stderr.
    TEST(LogSink, AMessageWithLineBreaksEscapesAndInvalidUtf8IsOneEscapedLine)
    {
        StderrFile err;
        LogCapture capture(2, true);
        // Written raw, the break after "Tr" would start a line that reads like a genuine error
        // entry. The valid é (C3 A9) sits beside the invalid FF FE to show that only the latter is
        // escaped.
        const std::string forged = "Tr\n[ERROR] FORGED\x1b[31m\xff\xfe \xc3\xa9t\xc3\xa9\r\n";
        Log::log(4, "IgtlConnection", "Bad CRC from device " + forged);
        Log::log(3, "Cat\negory\x1b", "x");

        const std::string escaped = "Bad CRC from device Tr\\n[ERROR] FORGED\\x1b[31m\\xff\\xfe \xc3\xa9t\xc3\xa9\\r\\n";
        // The record must hold the same escaped text as stderr, in the category as well as in the
        // message.
        EXPECT_EQ(capture.count(4, "IgtlConnection", escaped), 1);
        EXPECT_EQ(capture.count(3, "Cat\\negory\\x1b", "x"), 1);
        const auto lines = err.lines();
        // Two calls, two lines. Fatal on a mismatch, since the indexing below needs both.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[ERROR] IgtlConnection: " + escaped);
        EXPECT_EQ(lines[1], "[WARNING] Cat\\negory\\x1b: x");
        for (const std::string& line : lines)
            EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }
}
