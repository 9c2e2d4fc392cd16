// The log's one limit on lines that repeat: its rules on a clock the test drives, then the log that applies it
// before every sink, from several threads, with the counts it holds written by its own writer or at once before
// a report.
#include "Host/core/LogRepeatLimit.h"

#include "Host/core/EscapedLine.h"
#include "Host/core/Log.h"
#include "Host/core/LogCapture.h"
#include "Host/core/LogSource.h"
#include "Host/testing/LogLineBound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;
using namespace std::chrono_literals;

namespace
{
    using Clock = LogRepeatLimit::Clock;
    using Line = LogRepeatLimit::Line;

    // A limiter on a clock of the test's own: what went out as it came, and the counts written after.
    struct Driven
    {
        LogRepeatLimit limit;
        // Starts an hour after the clock's epoch and moves only when a case moves it, so windows
        // of a second pass without waiting.
        Clock::time_point now = Clock::time_point() + 1h;
        std::vector<std::string> passed;
        // Both admit() and takeDue() append here: a count can come out because its window ended or
        // because its key had to leave the table.
        std::vector<Line> counts;

        // Sends one line at the present time without a client. With no kind given, the text itself
        // tells lines apart. These lines are not entered in written, so mostIn8s() does not see
        // them.
        bool line(const std::string& text, std::string_view kind = {}, std::string_view source = {}, int level = 3,
                  const std::string& category = "Test")
        {
            const bool out = limit.admit(level, category, kind, source, text, now, counts);
            if (out)
                passed.push_back(text);
            return out;
        }
        // A line of a source that serves clients: about one of them (its address), or about itself (none).
        bool about(const std::string& text, std::string_view kind, const std::string& client, int level = 2,
                   std::string_view source = "server")
        {
            // admit() may write counts of other keys besides deciding about this line; the size
            // before the call tells how many came.
            const size_t countsBefore = counts.size();
            const bool out = limit.admit(level, "Test", kind, source, text, now, counts, {"clients", client});
            if (out)
                passed.push_back(text);
            // One time for each count that came out and one more if the line itself passed, all at
            // the present time.
            written.insert(written.end(), counts.size() - countsBefore + (out ? 1 : 0), now);
            return out;
        }
        // The most lines (counts included) written within any 8 s of what about() and advance() wrote.
        size_t mostIn8s() const { return Testing::LogLineBound::mostWithin(written, 8s); }
        // Moves the clock on and takes what fell due, as the log's writer does.
        void advance(Clock::duration by)
        {
            // The clock moves first, so a window that ends exactly at the new time is already due.
            now += by;
            const size_t countsBefore = counts.size();
            limit.takeDue(now, counts);
            written.insert(written.end(), counts.size() - countsBefore, now);
        }
        // When each line and count went out.
        std::vector<Clock::time_point> written;
        // Sums the held lines of the counts whose text ends with the given line. A count ends with
        // the last line it held, so the end of its text tells which lines it stands for.
        uint64_t countsFor(const std::string& last) const
        {
            uint64_t sum = 0;
            // The length is compared first: for a shorter text the unsigned difference would wrap
            // and compare() would throw.
            for (const Line& line : counts)
                if (line.text.size() >= last.size() && line.text.compare(line.text.size() - last.size(), last.size(), last) == 0)
                    sum += line.count;
            return sum;
        }
    };

    // Gives each line a text of its own, so that only a shared kind can make the limiter treat the
    // lines as alike.
    std::string numbered(const std::string& text, int i)
    {
        return text + " " + std::to_string(i);
    }

    TEST(LogRepeatLimit, Rules)
    {
        constexpr int kFree = LogRepeatLimit::kFreeLines;
        struct Row
        {
            const char* name;
            // An ASSERT that fails leaves only this function, so the rows after it still run.
            std::function<void(Driven&)> check;
        };
        const Row rows[] = {
            {"a burst, the rest counted in one line with the last when the window ends",
             [](Driven& d)
             {
                 // All 100 lines come at one instant: numbers 0 to 4 pass, 5 to 99 are held.
                 for (int i = 0; i < 100; ++i)
                     d.line(numbered("Packet does not decode", i), "undecodable packets", "peer A");
                 ASSERT_EQ(d.passed.size(), size_t(kFree));
                 EXPECT_EQ(d.passed.back(), "Packet does not decode 4");
                 // The window is one second from the burst: at 999 ms nothing is due, one
                 // millisecond later the count is.
                 d.advance(999ms);
                 EXPECT_TRUE(d.counts.empty()) << "not before the window ends";
                 d.advance(1ms);
                 ASSERT_EQ(d.counts.size(), 1u);
                 EXPECT_EQ(d.counts[0].count, 95u);
                 EXPECT_EQ(d.counts[0].level, 3);
                 EXPECT_EQ(d.counts[0].category, "Test");
                 // 100 lines less the 5 that passed make 95, and the text quotes the newest one
                 // held, not the first.
                 EXPECT_EQ(d.counts[0].text, "95 similar lines held back, the last: Packet does not decode 99");
             }},
            {"a single held line goes out as itself",
             [](Driven& d)
             {
                 // One line more than the free ones: 0 to 4 pass and number 5 is the only one
                 // held, so its own text says more than a count of one would.
                 for (int i = 0; i <= kFree; ++i)
                     d.line(numbered("Read failed", i), "failed reads", "peer A");
                 d.advance(1s);
                 ASSERT_EQ(d.counts.size(), 1u);
                 EXPECT_EQ(d.counts[0].text, "Read failed 5");
                 EXPECT_EQ(d.counts[0].count, 1u);
             }},
            {"a key that keeps coming gets one line a second and a count",
             [](Driven& d)
             {
                 for (int second = 0; second < 8; ++second)
                 {
                     for (int i = 0; i < 1000; ++i)
                     {
                         // The clock moves with each line, so a thousand lines fill one window
                         // exactly.
                         d.line(numbered("Forwarding", second * 1000 + i), "forwarded lines", "link");
                         d.now += 1ms;
                     }
                     // The clock has already moved by a second in the inner loop; this only
                     // collects what fell due.
                     d.limit.takeDue(d.now, d.counts);
                 }
                 d.advance(1s);
                 // Five free lines in the first window and at most one in each later one.
                 EXPECT_LE(d.passed.size(), size_t(kFree + 8));
                 EXPECT_LE(d.counts.size(), 9u);
                 // The balance that many cases check: a line either passes or is in a count, so
                 // the two must add up to the number sent.
                 EXPECT_EQ(d.passed.size() + d.countsFor(""), 8000u) << "every line is out or counted";
             }},
            {"a key that comes now and then, one line in a window, is still coming: no fresh burst",
             [](Driven& d)
             {
                 // A churning peer's errors: a burst, then some windows with one line only, then a burst again.
                 for (int i = 0; i < 20; ++i)
                     d.line(numbered("Connection reset by peer", i), "connection errors", "server");
                 // Steps of 1.1 s are longer than a window, so each lone line falls into a window
                 // of its own while none stays empty.
                 for (int window = 0; window < 5; ++window)
                 {
                     d.advance(1100ms);
                     d.line(numbered("Connection reset by peer, alone", window), "connection errors", "server");
                 }
                 d.advance(1100ms);
                 // Cleared so that only the second burst is counted below: one of its twenty lines
                 // may pass, not five.
                 d.passed.clear();
                 for (int i = 0; i < 20; ++i)
                     d.line(numbered("Connection reset by peer, again", i), "connection errors", "server");
                 EXPECT_EQ(d.passed.size(), 1u) << "one line a second while the key keeps coming";
             }},
            {"a key that stays away a whole window starts afresh",
             [](Driven& d)
             {
                 for (int i = 0; i < 20; ++i)
                     d.line(numbered("Client left", i), "clients that left", "server");
                 d.advance(1s);
                 // This line comes in the window right after one that held lines back. It passes
                 // as the one line of that window, the sixth in all.
                 d.line("Client left again", "clients that left", "server");
                 EXPECT_EQ(d.passed.size(), size_t(kFree) + 1) << "the window after a held one lets one through";
                 // Three seconds without a line include a whole empty window, after which the key
                 // has its five free lines back.
                 d.advance(3s);
                 d.passed.clear();
                 for (int i = 0; i < 20; ++i)
                     d.line(numbered("Client left later", i), "clients that left", "server");
                 EXPECT_EQ(d.passed.size(), size_t(kFree));
             }},
            {"kinds and sources are apart; the text of a kind is not",
             [](Driven& d)
             {
                 // Three keys of twenty lines each: connections of server 1, connections of server
                 // 2, and leaves of server 1. Each gets its own five free lines, so 15 of 60 pass;
                 // the differing numbers and addresses in the text separate nothing.
                 for (int i = 0; i < 20; ++i)
                 {
                     d.line(numbered("Connection established from client 10.0.0.1", i), "connections", "server 1");
                     d.line(numbered("Connection established from client 10.0.0.2", i), "connections", "server 2");
                     d.line(numbered("Client left", i), "clients that left", "server 1");
                 }
                 EXPECT_EQ(d.passed.size(), size_t(3 * kFree));
             }},
            {"different files are never merged, however alike their lines",
             [](Driven& d)
             {
                 // Without a kind each text is a key of its own. Every file is named three times,
                 // below the five free lines, so all 24 pass and no count is due.
                 for (int round = 0; round < 3; ++round)
                     for (int i = 0; i < 8; ++i)
                         d.line("Could not load '/data/cut_" + std::to_string(i) + ".bin': the file is cut short");
                 d.advance(1s);
                 EXPECT_EQ(d.passed.size(), 24u);
                 EXPECT_TRUE(d.counts.empty());
             }},
            {"one text repeated without a kind is held as any key",
             [](Driven& d)
             {
                 // The same text 50 times without a kind: 5 pass and 45 are held.
                 for (int i = 0; i < 50; ++i)
                     d.line("Waiting for message");
                 d.advance(1s);
                 EXPECT_EQ(d.passed.size(), size_t(kFree));
                 EXPECT_EQ(d.countsFor("Waiting for message"), 45u);
             }},
            {"a full table names every new file, then limits a flood of one key, within its bound",
             [](Driven& d)
             {
                 // 600 damaged files in one job, in well under a window.
                 for (int i = 0; i < 600; ++i)
                     d.line("Could not load '/data/cut_" + std::to_string(i) + ".bin': the file is cut short");
                 ASSERT_EQ(d.passed.size(), 600u) << "every file named";
                 EXPECT_TRUE(d.counts.empty());
                 EXPECT_LE(d.limit.keys(), LogRepeatLimit::kMaxKeys);
                 // Cleared so that only the flood is counted from here on.
                 d.passed.clear();
                 for (int i = 0; i < 2000; ++i)
                     d.line("The flood", "flood", "peer");
                 // Coming after so many other keys changes nothing for the flood: 5 lines pass and
                 // 1995 go into one count.
                 EXPECT_EQ(d.passed.size(), size_t(kFree));
                 EXPECT_LE(d.limit.keys(), LogRepeatLimit::kMaxKeys);
                 d.advance(1s);
                 std::cout << "FIGURE 600 files in a window: 600 named; then 2000 lines of one key: "
                           << d.passed.size() << " lines and " << d.counts.size() << " count" << std::endl;
                 ASSERT_EQ(d.counts.size(), 1u);
                 EXPECT_EQ(d.counts[0].text, "1995 similar lines held back, the last: The flood");
             }},
            {"a table full of floods makes room with its oldest, whose count is written first: no key merged",
             [](Driven& d)
             {
                 // Fills the table exactly, each key with seven lines: five pass and two are held.
                 // The clock stands still, so no count is due yet.
                 for (size_t i = 0; i < LogRepeatLimit::kMaxKeys; ++i)
                     for (int n = 0; n < kFree + 2; ++n)
                         d.line("Shape " + std::to_string(i), "shapes", std::to_string(i), 4);
                 ASSERT_TRUE(d.counts.empty());
                 // The table has no free place, so the key of Shape 0, the oldest, must leave. Its
                 // two held lines are written at that moment, or they would be lost.
                 EXPECT_TRUE(d.line("A new kind", "new", "peer"));
                 ASSERT_EQ(d.counts.size(), 1u) << "the oldest key's count, written as it leaves the table";
                 EXPECT_EQ(d.counts[0].text, "2 similar lines held back, the last: Shape 0");
                 // One key left and one came, so the table is as full as before.
                 EXPECT_EQ(d.limit.keys(), LogRepeatLimit::kMaxKeys);
             }},
            {"a table kept full still limits a flood to a line a second",
             [](Driven& d)
             {
                 // Every round puts as many other keys into the table as it has places, then sends
                 // the flood. A flood that got five free lines whenever its key came back would
                 // pass up to 40 lines in 8 rounds; the bound is 13.
                 for (int second = 0; second < 8; ++second)
                 {
                     // Every key of the table comes again each window.
                     for (size_t i = 0; i < LogRepeatLimit::kMaxKeys; ++i)
                         d.line("Shape " + std::to_string(i));
                     for (int i = 0; i < 600; ++i)
                         d.line("The flood " + std::to_string(i), "flood", "peer");
                     d.advance(1s);
                 }
                 size_t flood = 0;
                 // Counts only the lines that start with the flood's text, as the Shape lines also
                 // passed.
                 for (const std::string& text : d.passed)
                     flood += text.rfind("The flood ", 0) == 0 ? 1 : 0;
                 std::cout << "FIGURE table kept full for 8 s, 600 flood lines a second: " << flood
                           << " flood lines and " << d.counts.size() << " counts" << std::endl;
                 EXPECT_LE(flood, size_t(kFree + 8));
                 // Holds only if no Shape line is held: each comes once a window and must pass.
                 EXPECT_EQ(flood + d.countsFor(""), size_t(8 * 600)) << "every flood line is out or counted";
             }},
            {"a forgotten key that was flooding gets no fresh burst",
             [](Driven& d)
             {
                 // The key has held lines back before it is pushed out of the table, and that must
                 // not be forgotten with it.
                 for (int i = 0; i < 100; ++i)
                     d.line("Busy", "busy", "peer");
                 d.advance(1s);
                 // As many other keys as the table has places, enough to push the busy one out.
                 for (size_t i = 0; i < LogRepeatLimit::kMaxKeys; ++i)
                     d.line("Shape " + std::to_string(i));
                 d.advance(100ms);
                 d.passed.clear();
                 for (int i = 0; i < 100; ++i)
                     d.line("Busy", "busy", "peer");
                 // One line may pass for the new window, but not the five of a fresh key.
                 EXPECT_LE(d.passed.size(), 1u);
             }},
            {"ten peers in a window are each named, connect and leave",
             [](Driven& d)
             {
                 // Ten lines of one kind at one instant are more than the five free ones, yet all
                 // pass, because each is about another client.
                 for (int i = 20; i < 30; ++i)
                     d.about("Connection established from client 127.0.0." + std::to_string(i) + ":4000",
                             "connections", "127.0.0." + std::to_string(i) + ":4000");
                 for (int i = 20; i < 30; ++i)
                     d.about("Client 127.0.0." + std::to_string(i) + ":4000 left: End of file", "leaves",
                             "127.0.0." + std::to_string(i) + ":4000");
                 EXPECT_EQ(d.passed.size(), 20u);
                 d.advance(1s);
                 EXPECT_TRUE(d.counts.empty());
             }},
            {"a flood of peers: a few named a second, the rest counted with how many peers they were",
             [](Driven& d)
             {
                 int peer = 0;
                 for (int second = 0; second < 8; ++second)
                 {
                     for (int i = 0; i < 1000; ++i, ++peer)
                     {
                         const std::string name = "10.0." + std::to_string(peer / 256) + "." +
                                                  std::to_string(peer % 256) + ":5000";
                         d.about("Connection established from client " + name, "connections", name);
                         // Sent at level 4 while its neighbours have level 2, to show which level
                         // a mixed count takes.
                         d.about("Connection error 104 : : Connection reset by peer (" + name + ")", "failed reads",
                                 name, 4);
                         d.about("Client " + name + " left: Connection reset by peer", "leaves", name);
                         d.now += 1ms;
                     }
                 }
                 d.advance(1s);
                 const size_t lines = d.passed.size() + d.counts.size();
                 std::cout << "FIGURE 8000 peers in 8 s, three lines each: " << lines << " lines" << std::endl;
                 EXPECT_LE(lines, 100u);
                 EXPECT_EQ(d.passed.size() + d.countsFor(""), size_t(3 * 8000)) << "every line out or counted";
                 ASSERT_FALSE(d.counts.empty());
                 // Of the 1000 peers of the first second 988 are in this count, so twelve had all
                 // their lines out. The count lists three addresses, which leaves 985 more.
                 EXPECT_NE(d.counts[0].text.find(" lines about 988 clients held back (10.0."), std::string::npos)
                     << d.counts[0].text;
                 EXPECT_NE(d.counts[0].text.find(" and 985 more), the last: "), std::string::npos) << d.counts[0].text;
                 // A count that holds an error must not be filtered out as something lesser, so
                 // the highest level wins over the last one.
                 EXPECT_EQ(d.counts[0].level, 4) << "the highest level held";
             }},
            {"a steady stream of peers, fewer a second than a burst, is limited; later ones are named again",
             [](Driven& d)
             {
                 int peer = 0;
                 // 128 ticks of 125 ms: eight new peers a second for 16 s, 384 lines in all. No
                 // single second looks like a flood, but the sum has to stay within 200.
                 for (int tick = 0; tick < 16 * 8; ++tick, ++peer)
                 {
                     const std::string name = "10.1." + std::to_string(peer / 256) + "." + std::to_string(peer % 256);
                     d.about("Connection established from client " + name, "connections", name);
                     d.about("Connection error 32: Broken pipe (client " + name + ")", "failed writes", name, 4);
                     d.about("Client " + name + " left: Broken pipe", "leaves", name);
                     d.limit.takeDue(d.now, d.counts);
                     d.now += 125ms;
                 }
                 d.advance(1s);
                 const size_t lines = d.passed.size() + d.counts.size();
                 std::cout << "FIGURE 8 peers a second for 16 s, three lines each: " << lines << " lines" << std::endl;
                 EXPECT_LE(lines, 200u);
                 EXPECT_EQ(d.passed.size() + d.countsFor(""), size_t(3 * 16 * 8)) << "every line out or counted";
                 // A long silence gives the source its ordinary allowance back; ten new peers at
                 // one instant are then all named.
                 d.advance(15s);
                 d.passed.clear();
                 for (int i = 0; i < 10; ++i)
                     d.about("Connection established from client 10.2.0." + std::to_string(i), "connections",
                             "10.2.0." + std::to_string(i));
                 EXPECT_EQ(d.passed.size(), 10u) << "a quiet spell names the peers of ordinary use again";
             }},
            {"a dozen named peers that repeat every kind are held by their gate too",
             [](Driven& d)
             {
                 for (int second = 0; second < 8; ++second)
                 {
                     for (int i = 0; i < 1000; ++i)
                     {
                         // The same few addresses come round again and again, as many as can be
                         // named at once, so being named already must not exempt them from the
                         // limit.
                         const std::string name = "10.0.0." + std::to_string(i % LogRepeatLimit::kNamedSubjects);
                         d.about("Refused a message of " + name, "refused messages", name, 4);
                         d.about("Client " + name + " sent junk", "junk", name, 3);
                         d.now += 1ms;
                     }
                 }
                 d.advance(1s);
                 const size_t lines = d.passed.size() + d.counts.size();
                 std::cout << "FIGURE 12 peers repeating two kinds 2000 times a second for 8 s: " << lines
                           << " lines" << std::endl;
                 EXPECT_LE(lines, 100u);
                 // A lower bound beside the upper one: each address has to appear at least once
                 // for each of the two kinds.
                 EXPECT_GE(d.passed.size(), size_t(2 * LogRepeatLimit::kNamedSubjects)) << "each named";
                 EXPECT_EQ(d.passed.size() + d.countsFor(""), 16000u) << "every line out or counted";
             }},
            {"a client named at its connect has its leave named after any amount of churn from another address",
             [](Driven& d)
             {
                 d.advance(1800ms);
                 // The client that matters connects before the churn begins and says nothing more
                 // until the end.
                 ASSERT_TRUE(d.about("Connection established from client 127.0.0.1:40000", "connections", "127.0.0.1"));
                 // 127.0.0.2 connects and leaves a thousand times a second for 70 s.
                 for (int ms = 1800; ms < 69900; ++ms)
                 {
                     // The port changes with each connection and so does the text, but the client
                     // given to about() is the bare address, which keeps the whole churn one
                     // subject.
                     const std::string port = std::to_string(30000 + ms % 30000);
                     d.about("Connection established from client 127.0.0.2:" + port, "connections", "127.0.0.2");
                     d.about("Client 127.0.0.2:" + port + " left: End of file", "clients that left", "127.0.0.2");
                     // Collects what is due after every millisecond, as the log's writer would, so
                     // the times in written are true to when lines come out.
                     d.advance(1ms);
                 }
                 // Comes 68.1 s after the connect, with the churn still going on; the churn must
                 // not have used up what this address is entitled to.
                 EXPECT_TRUE(d.about("Client 127.0.0.1:40000 left: End of file", "clients that left", "127.0.0.1"));
                 d.advance(1s);
                 std::cout << "FIGURE 70 s of churn from one address: the long-lived client's leave named; "
                           << d.mostIn8s() << " lines at most in 8 s" << std::endl;
                 // Any 8 s of the run are looked at, not just the first or the average, so a burst
                 // in between would show.
                 EXPECT_LT(d.mostIn8s(), 100u);
             }},
            {"a count names the addresses it holds back most lines of, and how many more",
             [](Driven& d)
             {
                 // Out of order on purpose, so that the list in the count has to be sorted by the
                 // number of lines held.
                 const std::pair<const char*, int> floods[] = {
                     {"127.0.0.6", 10}, {"127.0.0.2", 300}, {"127.0.0.5", 50}, {"127.0.0.3", 200}, {"127.0.0.4", 100}};
                 for (int i = 0; i < 300; ++i)
                     for (const auto& [address, lines] : floods)
                         if (i < lines)
                             d.about(std::string("Connection error 104 (client ") + address + ")", "failed reads",
                                     address, 4);
                 d.advance(1s);
                 ASSERT_EQ(d.counts.size(), 1u);
                 // Five lines of each address pass: 300 - 5 = 295, 200 - 5 = 195, 100 - 5 = 95,
                 // and 45 and 5 for the two not listed, together 635.
                 EXPECT_EQ(d.counts[0].text,
                           "635 lines about 5 clients held back (127.0.0.2: 295, 127.0.0.3: 195, 127.0.0.4: 95 and 2 "
                           "more), the last: Connection error 104 (client 127.0.0.2)");
                 EXPECT_EQ(d.counts[0].count, 635u);
                 // One address held back is one client.
                 for (int i = 0; i < 300; ++i)
                     d.about("Connection error 104 (client 127.0.0.2)", "failed reads", "127.0.0.2", 4);
                 d.advance(1s);
                 ASSERT_EQ(d.counts.size(), 2u);
                 // Checks the singular form and leaves the number open.
                 EXPECT_NE(d.counts[1].text.find(" lines about 1 client held back (127.0.0.2: "), std::string::npos)
                     << d.counts[1].text;
             }},
            {"one address's flood of every kind leaves another address its connect, work, errors and leave",
             [](Driven& d)
             {
                 const char* const kinds[] = {"connections", "failed reads", "broken frames",
                                              "requests without an upgrade", "clients that left"};
                 std::vector<std::string> client;
                 for (int ms = 0; ms < 8000; ++ms)
                 {
                     // Five kinds a millisecond, 40,000 lines in all, sent before the other
                     // client's line of the same millisecond.
                     for (const char* kind : kinds)
                         d.about(std::string(kind) + " of 127.0.0.2:" + std::to_string(ms), kind, "127.0.0.2", 3);
                     if (ms == 3000 || ms == 3500 || ms == 3600 || ms == 4100)
                     {
                         const std::string text = "client 127.0.0.1:40000, step " + std::to_string(ms);
                         // Step 3000 connects, 3500 and 3600 are errors, 4100 leaves: kinds that
                         // the flood uses as well, so only the address tells the two clients
                         // apart.
                         const char* kind = ms == 3000   ? "connections"
                                            : ms == 4100 ? "clients that left"
                                                         : "failed reads";
                         EXPECT_TRUE(d.about(text, kind, "127.0.0.1", 3)) << text;
                     }
                     // The server's own line, among the flood.
                     if (ms == 5000)
                     {
                         // Given no client, so it counts as the server's own line although its
                         // text holds an address.
                         EXPECT_TRUE(
                             d.about("stopped streaming: Host: 127.0.0.1 | Video Port: 8080", "runs stopped", ""));
                     }
                     d.advance(1ms);
                 }
                 d.advance(1s);
                 std::cout << "FIGURE one address flooding five kinds for 8 s: " << d.mostIn8s()
                           << " lines in 8 s, the other address's four lines all named" << std::endl;
                 EXPECT_LT(d.mostIn8s(), 100u);
                 // A second look at the same rule: had a line of the other client or the server's
                 // own line been held, a count could quote its address.
                 for (const Line& count : d.counts)
                     EXPECT_EQ(count.text.find("127.0.0.1"), std::string::npos) << "nothing of 127.0.0.1 counted";
             }},
            {"a flood that also makes the source's own lines leaves a client that comes at its onset its lines",
             [](Driven& d)
             {
                 // As a live video server flooded by 127.0.0.2: each of its connections starts and stops a run, and
                 // some are gone before their address is read (the server's own lines). A viewer from 127.0.0.1
                 // comes 0.3 s later and tries three times (a connect, a refusal and a leave each). Both shares
                 // spent at once emptied the gate at the onset, and the viewer got a line a second.
                 const char* const kinds[] = {"connections", "failed reads", "broken frames",
                                              "requests without an upgrade", "clients that left"};
                 // Three tries half a second apart, each of three lines in successive
                 // milliseconds.
                 const std::vector<int> clientAt = {300, 301, 302, 800, 801, 802, 1300, 1301, 1302};
                 for (int ms = 0; ms < 8000; ++ms)
                 {
                     for (const char* kind : kinds)
                         d.about(std::string(kind) + " of 127.0.0.2:" + std::to_string(ms), kind, "127.0.0.2", 3);
                     d.about("start streaming: Host: 127.0.0.1 | " + std::to_string(ms), "runs started", "");
                     d.about("stopped streaming: Host: 127.0.0.1 | " + std::to_string(ms), "runs stopped", "");
                     // With the five kinds above, eight lines a millisecond: five about the
                     // address and three about the server itself, which draw on different shares
                     // of one gate.
                     d.about("Dropped an accepted client whose address cannot be read " + std::to_string(ms),
                             "clients whose address could not be read", "");
                     if (std::find(clientAt.begin(), clientAt.end(), ms) != clientAt.end())
                     {
                         const std::string text = "client 127.0.0.1:" + std::to_string(40000 + ms);
                         // The last two digits give the step: 300 connects, 301 is refused, 302
                         // leaves, and the same at 800 and 1300.
                         const char* kind = ms % 100 == 0   ? "connections"
                                            : ms % 100 == 1 ? "refusals"
                                                            : "clients that left";
                         // All nine lines must pass, the first of them 300 ms after the flood
                         // began.
                         EXPECT_TRUE(d.about(text, kind, "127.0.0.1", 3)) << text;
                     }
                     d.advance(1ms);
                 }
                 d.advance(1s);
                 std::cout << "FIGURE one address flooding with the source's own lines: " << d.mostIn8s()
                           << " lines in 8 s, the viewer's nine lines named" << std::endl;
                 EXPECT_LT(d.mostIn8s(), 100u);
             }},
            {"all kinds of a source together, of itself and of hundreds of addresses, keep the bound",
             [](Driven& d)
             {
                 int address = 0;
                 for (int ms = 0; ms < 24000; ++ms)
                 {
                     // 500 addresses taken in turn, one a millisecond, so each comes back twice a
                     // second; number 499 is 10.0.1.249.
                     const std::string peer =
                         "10.0." + std::to_string(address / 250) + "." + std::to_string(address % 250);
                     address = (address + 1) % 500;
                     // Kinds 0 to 4 are the source's own lines, 5 to 14 are about the address,
                     // with levels 2 to 4 in turn: 360,000 lines in 24 s.
                     for (int kind = 0; kind < 15; ++kind)
                         d.about("kind " + std::to_string(kind) + " at " + std::to_string(ms),
                                 "kind " + std::to_string(kind), kind < 5 ? "" : peer, 2 + kind % 3);
                     d.advance(1ms);
                 }
                 d.advance(1s);
                 std::cout << "FIGURE 15 kinds, 500 addresses, 24 s: " << d.passed.size() << " lines, "
                           << d.counts.size() << " counts, at most " << d.mostIn8s() << " in 8 s" << std::endl;
                 EXPECT_LT(d.mostIn8s(), 100u);
                 EXPECT_EQ(d.passed.size() + d.countsFor(""), size_t(24000 * 15)) << "every line out or counted";
                 ASSERT_FALSE(d.counts.empty());
                 // A count that mixes the source's own lines with those about clients says how
                 // many clients the latter concern; half a second is enough for all 500 to come
                 // round.
                 EXPECT_NE(d.counts.back().text.find(" of them about 500 clients ("), std::string::npos)
                     << d.counts.back().text;
             }},
            {"memory stays bounded over 18,000 addresses",
             [](Driven& d)
             {
                 // Every address is new and does not return, the worst case for anything kept per
                 // address.
                 for (int peer = 0; peer < 18000; ++peer)
                 {
                     const std::string address = "10." + std::to_string(peer / 65536) + "." +
                                                 std::to_string(peer / 256 % 256) + "." + std::to_string(peer % 256);
                     d.about("Connection established from client " + address, "connections", address);
                     d.about("Client " + address + " left", "clients that left", address);
                     d.advance(3ms);
                     // A quiet spell now and then names new peers again.
                     if (peer % 1000 == 999)
                         d.advance(20s);
                 }
                 EXPECT_LE(d.limit.keys(), LogRepeatLimit::kMaxKeys);
                 EXPECT_LE(d.limit.rememberedSubjects(), LogRepeatLimit::kRememberedSubjects);
                 // Gates belong to sources, not to clients: all lines here come from one source.
                 EXPECT_EQ(d.limit.gates(), 1u);
                 EXPECT_LT(d.mostIn8s(), 100u);
             }},
            {"a line said once is said once, whatever windows pass",
             [](Driven& d)
             {
                 int said = 0;
                 for (int i = 0; i < 20; ++i)
                 {
                     // Only the first round of twenty may count, for each of the two texts.
                     // Neither the seconds that pass nor restart() may make the limiter forget
                     // them.
                     said += d.limit.admitOnce("Settings", "/home/u/settings.ini read") ? 1 : 0;
                     said += d.limit.admitOnce("Settings", "/home/u/other.ini read") ? 1 : 0;
                     d.advance(1s);
                     d.limit.restart();
                 }
                 EXPECT_EQ(said, 2);
             }},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            // A limiter and a clock of its own for each row, so no case inherits what another has
            // used up.
            Driven driven;
            row.check(driven);
        }
    }

    // The log applies the limit before its sinks; the held counts come out by the log's own writer when their
    // window ends, with no further line of their kind, and at once when a report is about to follow.
    TEST(LogRepeatLimit, TheLogsWriterAndAReportWriteTheCounts)
    {
        LogCapture capture(0);
        std::promise<void> counted;
        bool said = false;
        // Sinks run under the log's lock, one at a time.
        const int sink = Log::addSink(
            [&](const Log::Record& record) {
                // A line that passed by itself has count 1; only a written count stands for more.
                // The flag keeps set_value() from a second call, which would throw.
                if (!said && record.count > 1)
                {
                    said = true;
                    counted.set_value();
                }
            },
            false);
        const LogSource decoder("Writer", &counted);
        for (int i = 0; i < 50; ++i)
            decoder.log(3, "undecodable packets", numbered("Packet does not decode", i));
        // Read right after the burst, well inside the window of a second, so the count is not
        // among the records yet.
        EXPECT_EQ(capture.records().size(), size_t(LogRepeatLimit::kFreeLines)) << "limited before the sinks";

        // No line comes: the writer writes the count when the window ends.
        const bool written = counted.get_future().wait_for(10s) == std::future_status::ready;
        // Removed before the check below: a failed ASSERT leaves the function, and the sink would
        // stay behind with references to locals that are gone.
        Log::removeSink(sink);
        ASSERT_TRUE(written);
        // 50 lines less the 5 that passed, written once.
        ASSERT_EQ(capture.countContaining("45 similar lines held back, the last: Packet does not decode 49"), 1);

        const LogSource source("Report", &capture);
        for (int i = 0; i < 30; ++i)
            source.log(4, "failed runs", numbered("Run failed", i));
        // Writes the held count before it returns, so the test need not wait for the window to
        // end.
        Log::flushHeld();
        const auto records = capture.records();
        ASSERT_FALSE(records.empty());
        // 30 lines less 5 make 25, and the count is the newest record, so a report that follows
        // comes after it.
        EXPECT_EQ(records.back().message, "25 similar lines held back, the last: Run failed 29");
        EXPECT_EQ(records.back().count, 25u);
        EXPECT_EQ(records.back().level, 4);
    }

    // The sources of one owner share its gate while one of them lives; an owner made later at the same address
    // (a connection closed and opened again, a test's object on the stack) starts with a gate of its own, not with
    // what the earlier one's peers spent.
    TEST(LogRepeatLimit, AGateIsItsOwnersForAsLongAsItsSourcesLive)
    {
        LogCapture capture(0);
        // Only its address matters: it tells the log whose sources these are.
        int owner = 0;
        const auto flood = [](const LogSource& source) {
            // Spread over eight kinds, so that the limit of each kind does not stop the flood
            // before the gate is spent.
            for (int i = 0; i < 4 * LogRepeatLimit::kGateLines; ++i)
                source.logAbout(4, "junk " + std::to_string(i % 8), "127.0.0.1:4000", numbered("Junk", i));
        };
        {
            const LogSource link("Reused", &owner, "peers");
            const LogSource images("Reused images", &owner, "peers");
            // Only link sends the flood; images has said nothing so far, yet its first line is
            // refused because both pass one gate.
            flood(link);
            EXPECT_FALSE(images.logAbout(4, "bad images", "127.0.0.1:4000", "Bad image"))
                << "two sources of one owner pass one gate";
        }
        std::optional<LogSource> later;
        // Made after both earlier sources are gone, with the same name, owner address and client,
        // so only a new gate can let its line through.
        later.emplace("Reused", &owner, "peers");
        EXPECT_TRUE(later->logAbout(4, "junk 0", "127.0.0.1:4000", "Junk of the later owner"))
            << "a later owner at the same address got the earlier one's spent gate";
        // Writes what is still held now, so that no count of this test comes out during a later
        // one.
        Log::flushHeld();
    }

    // A long message is one record whose written text is cut at the bound after escaping, between escapes and
    // characters, and says how long the message was.
    TEST(LogRepeatLimit, ALongMessageIsCutAfterEscapingAndSaysItsSize)
    {
        std::string accented(1 << 20, 'x');
        // With the 11 bytes of "Peer said: " in front, the two-byte character starts at
        // kMaxMessageBytes - 1 and its second byte lies past the bound. It has to go whole, which
        // leaves an x as the last byte.
        accented.replace(Log::kMaxMessageBytes - 12, 2, "\xc3\xa9");  // a character across the cut stays whole or goes
        std::string controls;
        for (int i = 0; i < 100000; ++i)
            controls += char(1 + i % 31);
        struct Row
        {
            const char* name;
            std::string message;
            // Null where the last byte depends on which escape still fits; the row is then checked
            // against the full escaped text.
            const char* end;  // what the text before the size ends with
        };
        // In the last row the three bytes of the control would just fit as they are. Its escape is
        // longer and does not, so the text ends with the last y.
        const Row rows[] = {
            {"a megabyte of text", "Peer said: " + accented, "x"},
            {"100 kB of control bytes", controls, nullptr},
            {"a bidi control at the cut", std::string(Log::kMaxMessageBytes - 3, 'y') + "\xe2\x80\xae tail", "y"},
        };
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.name);
            LogCapture capture(0);
            Log::log(2, "Long", row.message);
            const auto records = capture.records();
            ASSERT_EQ(records.size(), 1u) << "one line sent is one line";
            const std::string& text = records[0].message;
            // States the size of the message as it was sent, before escaping: 1,048,587 bytes for
            // the first row, 1,048,576 and the 11 in front.
            const std::string size = " ... (" + std::to_string(row.message.size()) + " bytes in all)";
            // Checked first, and fatal, because the subtraction below would wrap for a shorter
            // text.
            ASSERT_GT(text.size(), size.size());
            ASSERT_EQ(text.substr(text.size() - size.size()), size);
            const std::string written = text.substr(0, text.size() - size.size());
            // The bound holds for the part before the size note, which comes on top of it.
            EXPECT_LE(written.size(), Log::kMaxMessageBytes);
            // At most nine bytes may stay unused: what is left out is a single character or escape
            // that no longer fits.
            EXPECT_GT(written.size(), Log::kMaxMessageBytes - 10) << "as much as fits";
            // Text that is already escaped passes through unchanged, while half a character would
            // be escaped again and so differ.
            EXPECT_EQ(String::escapedLine(written), written) << "no escape nor character cut in two";
            if (row.end)
                EXPECT_EQ(written.back(), row.end[0]);
            else
            {
                const std::string full = String::escapedLine(row.message);
                EXPECT_EQ(full.compare(0, written.size(), written), 0) << "the start of the escaped message";
                // The next byte left out begins a new escape, so the last one written is complete.
                EXPECT_EQ(full[written.size()], '\\') << "cut where an escape starts";
            }
        }
    }

    // Threads flooding one kind each and a line of their own: bounded lines, every line out or counted, every
    // distinct line out.
    TEST(LogRepeatLimit, ThreadsFloodingKindsLoseNoCount)
    {
        LogCapture capture(0);
        constexpr int kThreads = 4;
        constexpr int kLines = 5000;
        std::promise<void> go;
        // Holds all threads back until they exist, so that their floods overlap.
        std::shared_future<void> start = go.get_future().share();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, start] {
                // The address is that of the thread's own copy of start, so every thread logs as a
                // separate owner.
                const LogSource source("Threads", &start);
                start.wait();
                // Two threads share each kind, so equal kinds from different owners meet in the
                // limiter at the same time.
                const std::string kind = t % 2 ? "failed reads" : "failed writes";
                for (int i = 0; i < kLines; ++i)
                    source.log(4, kind, numbered(kind, i) + " of thread " + std::to_string(t));
                // Said once with a text of its own, so it has to come out however hard the limiter
                // works for the floods.
                Log::log(2, "Threads", "Thread " + std::to_string(t) + " done");
            });
        const auto begin = std::chrono::steady_clock::now();
        go.set_value();
        for (auto& thread : threads)
            thread.join();
        // Whole seconds, rounded down; the bound below adds two to allow for windows that were
        // begun but not finished.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
        // Brings out the counts still held; without it the sum below would fall short.
        Log::flushHeld();
        uint64_t total = 0;
        size_t lines = 0;
        for (const Log::Record& record : capture.records())
        {
            // Passes over the "done" lines, which are checked by themselves at the end.
            if (record.message.find("failed ") == std::string::npos)
                continue;
            // A line that passed adds 1 and a count adds the lines it stands for, 20,000 together.
            total += record.count;
            ++lines;
        }
        EXPECT_EQ(total, uint64_t(kThreads) * kLines);
        // For each thread the five free lines, then one line and one count a window: a run of less
        // than a second may write 4 * (5 + 2 * 2) = 36.
        EXPECT_LE(lines, size_t(kThreads * (LogRepeatLimit::kFreeLines + 2 * (seconds.count() + 2))));
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(capture.count(2, "Threads", "Thread " + std::to_string(t) + " done"), 1);
    }
}
