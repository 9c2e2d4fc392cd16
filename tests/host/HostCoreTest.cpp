// The host core helpers the plug-in leans on: text splitting and number texts, flags, logging and buffers.
#include "Host/core/String.h"
#include "Host/core/ByteSize.h"
#include "Host/core/ByteBuffer.h"
#include "Host/core/Flags.h"
#include "Host/core/Log.h"
#include "Host/core/LogCapture.h"
#include "Host/core/Progress.h"
#include "Host/core/ScopeGuard.h"
#include "Host/core/UsbPath.h"
#include "Host/core/Version.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace Veltrano;

TEST(String, Split)
{
    // Rows: the default keeps empty segments untouched; option 1 drops them; nothing is ever trimmed.
    struct Row
    {
        const char* name;
        std::string text, sep;
        int options;
        std::vector<std::string> expected;
    };
    // Separators are counted, not words: ";a;;b;" holds four of them and so gives five segments,
    // three of them empty. Empty text still has one empty segment, which SkipEmptyParts drops,
    // leaving an empty vector. An empty separator matches nowhere, so the text comes back whole.
    const Row rows[] = {
        {"plain", "a;b;c", ";", 0, {"a", "b", "c"}},
        {"empty segments kept", ";a;;b;", ";", 0, {"", "a", "", "b", ""}},
        {"empty segments skipped", ";a;;b;", ";", String::SkipEmptyParts, {"a", "b"}},
        {"no trimming", " a ; b ", ";", 0, {" a ", " b "}},
        {"multi-char separator", "x::y::z", "::", 0, {"x", "y", "z"}},
        {"empty text", "", ";", 0, {""}},
        {"empty text skipped", "", ";", String::SkipEmptyParts, {}},
        {"empty separator", "abc", "", 0, {"abc"}},
    };
    for (const auto& row : rows)
    {
        // The trace adds the row's name to a failure message. EXPECT does not stop the loop, so
        // one run shows all failing rows.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(String::split(row.text, row.sep, row.options), row.expected);
    }
}

TEST(String, SplitTrimmedKeepsEmptyParts)
{
    using Parts = std::vector<std::string>;
    EXPECT_EQ(String::splitTrimmed(" A ,\tB\t, C", ","), (Parts{"A", "B", "C"}));
    EXPECT_EQ(String::splitTrimmed("A, B,", ","), (Parts{"A", "B", ""}));
    // The middle part is two blanks. It trims to an empty string but keeps its place, so "B" stays
    // at index 2.
    EXPECT_EQ(String::splitTrimmed("A,  ,B", ","), (Parts{"A", "", "B"}));
    EXPECT_EQ(String::splitTrimmed("", ","), (Parts{""}));
    // With no separator the text is a single part. Trimming touches its ends, and the blank
    // between A and B stays.
    EXPECT_EQ(String::splitTrimmed(" A B ", ""), (Parts{"A B"}));
}

TEST(String, FromDoubleIsShortestRoundTrip)
{
    EXPECT_EQ(String::fromDouble(3.0), "3");
    EXPECT_EQ(String::fromDouble(0.1), "0.1");
    EXPECT_EQ(String::fromDouble(-12.5), "-12.5");
    // The comparison is exact on purpose: strtod must give back the very same double, not a near
    // one. The values cover a repeating fraction, a very large exponent and the smallest
    // subnormal.
    for (double v : {1.0 / 3.0, 29.97, 1e300, -4.9e-324})
        EXPECT_EQ(std::strtod(String::fromDouble(v).c_str(), nullptr), v);
}

TEST(String, CaseAndReplace)
{
    // The last two bytes are the UTF-8 form of a capital A with diaeresis. Only ASCII letters are
    // lowered, so multi-byte characters pass through unbroken.
    EXPECT_EQ(String::toLowerCopy("Stream.ABC-x\xc3\x84"), "stream.abc-x\xc3\x84");
    // The scan runs from the left without overlaps: the first two letters become "b", and the
    // single "a" left over cannot match.
    EXPECT_EQ(String::replaceAllCopy("aaa", "aa", "b"), "ba");
    EXPECT_EQ(String::replaceAllCopy("abc", "", "x"), "abc");
    EXPECT_TRUE(String::startsWith("IGTL.Connection", "IGTL."));
    EXPECT_FALSE(String::startsWith("IG", "IGTL"));
}

// Every enumerator is its own bit, so a combined value can be taken apart again: A and C together
// give 1 + 4 = 5.
enum class Bits : uint32_t
{
    A = 1,
    B = 2,
    C = 4
};

TEST(Flags, SetTestRemove)
{
    Flags<Bits> f;
    EXPECT_TRUE(f.empty());
    f |= Bits::A;
    f = f | Bits::C;
    EXPECT_TRUE(f.test(Bits::A));
    EXPECT_FALSE(f.test(Bits::B));
    EXPECT_EQ(f.value(), 5u);
    f.remove(Bits::A);
    // Removing A from 5 leaves 4, the same set as one built from C alone.
    EXPECT_EQ(f, Flags<Bits>(Bits::C));
    EXPECT_EQ((f & Bits::B).value(), 0u);
}

TEST(Log, CaptureSeesExactRecordsAndRestoresLevel)
{
    // Read before the capture exists, because a capture changes the global level for as long as it
    // lives. The inner block ends that life before the level is compared again.
    const int before = Log::g_globalLevel.load();
    {
        LogCapture capture;
        // The third macro argument is a stream expression, so text and number are joined into
        // "debug 1".
        VELTRANO_LOG(1, "Stream", "debug " << 1);
        Log::log(4, "TCPSocketClient", "Connection failed.");
        EXPECT_EQ(capture.count(1, "Stream", "debug 1"), 1);
        EXPECT_EQ(capture.count(4, "TCPSocketClient", "Connection failed."), 1);
        // The total catches stray records that the two exact matches above would miss.
        EXPECT_EQ(capture.records().size(), 2u);
    }
    EXPECT_EQ(Log::g_globalLevel.load(), before);
}

TEST(Log, MessageIsNotBuiltBelowTheLevel)
{
    LogCapture capture(3);
    int built = 0;
    // The counter shows whether the message expression ran at all. The level is tested first, so
    // an argument with side effects or a high cost is skipped at level 2, while level 3 equals the
    // threshold and is logged.
    auto expensive = [&] { ++built; return "x"; };
    VELTRANO_LOG(2, "", expensive());
    VELTRANO_LOG(3, "", expensive());
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture.records().size(), 1u);
}

TEST(ByteBuffer, CopiesAreDeepAndViewsClamp)
{
    const char text[] = "hello";
    // The length is given as 5, so the terminating zero of the literal is not part of the buffer.
    ByteBuffer a = ByteBuffer::copyFrom(text, 5);
    ByteBuffer b = a;
    b.data()[0] = 'j';
    EXPECT_EQ(a.data()[0], 'h');
    ByteBuffer moved = std::move(b);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_EQ(ByteBuffer::copyFrom(nullptr, 0).size(), 0u);
    ByteBufferView v(a);
    EXPECT_EQ(v.subView(3).size(), 2u);
    // A view points into the buffer's own memory, so it must not outlive that buffer. Here it
    // starts one byte into a.
    EXPECT_EQ(v.subView(1, 2).data(), a.data() + 1);
    EXPECT_TRUE(v.subView(9).empty());
}

TEST(ScopeGuard, RunsOnExceptionAndNotWhenDismissed)
{
    int runs = 0;
    try
    {
        Utils::ScopeGuard g([&] { ++runs; });
        // Unwinding destroys the guard before the handler is entered, so the count is already 1
        // there.
        throw 1;
    }
    catch (int)
    {
    }
    {
        Utils::ScopeGuard g([&] { ++runs; });
        g.dismiss();
    }
    EXPECT_EQ(runs, 1);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((Utils::Version{4, 5, 0}.toString()), "4.5.0");
}

TEST(ByteSize, ToString)
{
    // Rows: the unit edges (1023 B stays in bytes, 1024 B is the first KB), rounding to one decimal, counts
    // just below a step that would round to "1024.0" of the smaller unit, and counts beyond the last unit.
    struct Row
    {
        const char* name;
        uint64_t bytes;
        const char* expected;
    };
    constexpr uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    // KB + 51 is 1.0498 KB and rounds to 1.0, while KB + 52 is 1.0508 and rounds to 1.1. MB - 1
    // would round to 1024.0 KB and therefore moves up a unit. TB is the last unit, so the largest
    // count, 2^64 - 1, rounds to 2^24 TB.
    const Row rows[] = {
        {"zero", 0, "0 B"},
        {"bytes", 512, "512 B"},
        {"last whole byte count", 1023, "1023 B"},
        {"one KB", KB, "1.0 KB"},
        {"one and a half KB", KB + 512, "1.5 KB"},
        {"2.6 MB", static_cast<uint64_t>(2.6 * MB), "2.6 MB"},
        {"rounds down", KB + 51, "1.0 KB"},
        {"rounds up", KB + 52, "1.1 KB"},
        {"just below a MB", MB - 1, "1.0 MB"},
        {"just below a GB", GB - 1, "1.0 GB"},
        {"GB", 3 * GB + GB / 5, "3.2 GB"},
        {"TB", 5 * TB, "5.0 TB"},
        {"beyond TB", 2048 * TB, "2048.0 TB"},
        {"largest", ~uint64_t(0), "16777216.0 TB"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ByteSize::toString(row.bytes), row.expected);
    }
}

// Example: 100000000 ms are 100000 s, which is 27 h, 46 min and 40 s. The smallest int64_t has a
// magnitude that does not fit the signed type, so plainly negating it would overflow.
TEST(String, FromDurationMs)
{
    struct Row
    {
        int64_t ms;
        const char* expected;
    };
    // Minutes and seconds always with two digits, milliseconds with three; hours only from one hour on.
    const Row rows[] = {
        {0, "00:00.000"},           {100, "00:00.100"},         {65250, "01:05.250"},
        {3599999, "59:59.999"},     {3600000, "1:00:00.000"},   {100000000, "27:46:40.000"},
        {-1500, "-00:01.500"},      {std::numeric_limits<int64_t>::min(), "-2562047788015:12:55.808"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.ms);
        EXPECT_EQ(String::fromDurationMs(row.ms), row.expected);
    }
}

// A job's task: steps advanced up to the total, the observer told outside the lock (so it may press cancel),
// and the cancel seen by every task shown at that moment.
TEST(Progress, TasksAdvanceAndSeeTheCancel)
{
    Progress progress;
    std::vector<std::pair<int, int>> seen;
    progress.setStepObserver([&](const std::string& text, int done, int steps) {
        EXPECT_EQ(text, "Job");
        seen.emplace_back(done, steps);
        if (done == 2)
            progress.cancel();
    });
    // Added before the job, so it comes first in shownTasks() and the job is found at index 1. It
    // never reports steps: the observer expects the text "Job" in every call.
    Progress::Task busy = progress.addBusyIndicator("Waiting");
    {
        Progress::Task task = progress.addTask(3, "Job");
        EXPECT_FALSE(task.cancelled());
        task.advance();
        EXPECT_FALSE(task.cancelled());
        task.advance();
        EXPECT_TRUE(task.cancelled());
        // 2 + 5 would be 7, but the count stops at 3. The observer gets one call for the whole
        // jump, and a cancelled task can still advance.
        task.advance(5);
        ASSERT_EQ(progress.shownTasks().size(), 2u);
        const Progress::TaskState state = progress.shownTasks()[1];
        EXPECT_EQ(state.text, "Job");
        EXPECT_EQ(state.steps, 3);
        EXPECT_EQ(state.done, 3) << "never beyond the total";
        EXPECT_TRUE(state.cancelled);
        EXPECT_TRUE(busy.cancelled());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    // The job's task left the list when its block ended, so the handle's lifetime decides what is
    // shown.
    EXPECT_EQ(progress.shownIndicators(), std::vector<std::string>{"Waiting"});
    Progress::Task later = progress.addTask(1, "Job");
    EXPECT_FALSE(later.cancelled()) << "a cancel reaches only the tasks shown when it was pressed";
    // A default-constructed task belongs to no Progress; advancing it does nothing and it never
    // reads as cancelled.
    Progress::Task gone;
    gone.advance();
    EXPECT_FALSE(gone.cancelled());
}

// Windows gives a USB camera a path of "#"-separated fields after "\\?\usb"; the second names the device.
TEST(UsbPath, UniqueIdIsTheSecondFieldOfAUsbPath)
{
    struct Row
    {
        const char* path;
        const char* id;
    };
    const Row rows[] = {
        {"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&2c1b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}",
         "vid_046d&pid_0825&mi_00"},
        {"\\\\?\\USB#VID_1&PID_2#x", "VID_1&PID_2"},  // letter case ignored in the prefix, kept in the id
        {"\\\\?\\usb#only", "only"},                  // no further field: the rest
        {"\\\\?\\usb#", ""},
        {"\\\\?\\hid#vid_1&pid_2#x", ""},             // not a USB path
        {"/dev/video0", ""},
        {"usb#vid_1#x", ""},
        {"", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.path);
        // An empty result stands both for a path of another kind and for a USB path whose second
        // field is empty.
        EXPECT_EQ(Veltrano::Utils::uniqueIdFromUsbPath(row.path), row.id);
    }
}
