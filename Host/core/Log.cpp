// The log: every record is one line. Control characters and bytes that are no valid UTF-8 in a category or
// message arrive escaped (String::escapedLine), in the sinks and on stderr alike, so that text from outside
// the process can neither start a line of its own nor drive the terminal; a message whose escaped text passes
// kMaxMessageBytes is cut there. Before any sink sees a line, the log's one limit applies (LogRepeatLimit):
// neither the sinks nor stderr see the lines it holds back. Lines of one key that repeat more than a few times a
// second are held back and counted, and the count is written when their window ends, by the log's own writer,
// also when no further line of their key comes. Observers (LogObservers) see every line before that limit, as it was
// logged (cut, not escaped).
#include "Host/core/Log.h"

#include "Host/core/EscapedLine.h"
#include "Host/core/LogObservers.h"
#include "Host/core/LogOwner.h"
#include "Host/core/LogRepeatLimit.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // Errors are built and observed at any level the user asks for: what a run met must not depend on what
        // the terminal is shown.
        constexpr int kErrorLevel = 4;

        // The level the user asked for ($VELTRANO_LOG_LEVEL, default 2): lines below it are not written.
        int requestedLevel()
        {
            if (const char* env = std::getenv("VELTRANO_LOG_LEVEL"))
                return std::atoi(env);
            return 2;
        }

        const int g_writtenLevel = requestedLevel();

        struct SinkEntry
        {
            int id;
            Log::Sink sink;
            bool echo;
        };

        struct Sinks
        {
            std::mutex mutex;
            std::vector<SinkEntry> entries;
            int nextId = 1;
            int silencers = 0;
            // What every sink and stderr get: the lines it holds back reach none of them, only their count
            // (LogObservers see every line).
            LogRepeatLimit repeats;
            // Wakes the writer of held-back counts when a shape starts holding lines back.
            std::condition_variable heldChanged;
            // Set when the process ends and the writer is gone: lines are no longer held back then, since
            // nothing would write their count.
            bool writerEnded = false;
        };

        Sinks& sinks()
        {
            static Sinks* s = new Sinks;    // never destroyed: threads may log during static destruction
            return *s;
        }

        const char* levelName(int level)
        {
            static const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
            return level >= 0 && level <= 5 ? names[level] : "LOG";
        }

        // With the sinks' lock held; one write, so that lines of other processes sharing the stream stay whole.
        void writeLine(int level, const std::string& category, const std::string& text)
        {
            std::string line;
            line.reserve(text.size() + category.size() + 16);
            line += '[';
            line += levelName(level);
            line += "] ";
            line += category;
            if (!category.empty())
                line += ": ";
            line += text;
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
        }

        // With the sinks' lock held: hands the record to every sink and to stderr.
        void deliver(const Sinks& s, const Log::Record& record)
        {
            for (const auto& entry : s.entries)
                entry.sink(record);
            if (s.silencers == 0)
                writeLine(record.level, record.category, record.message);
        }

        // With the sinks' lock held.
        void writeLines(const Sinks& s, std::vector<LogRepeatLimit::Line>& lines)
        {
            for (auto& line : lines)
                deliver(s, {line.level, std::move(line.category), std::move(line.text), line.count});
        }

        // The message escaped, cut where its escaped text would pass kMaxMessageBytes (between characters and
        // escapes, never within one), saying its size: what is written is bounded whatever the message holds.
        std::string escapedMessage(std::string_view message)
        {
            size_t taken = 0;
            std::string text = String::escapedLine(message, Log::kMaxMessageBytes, &taken);
            if (taken < message.size())
                text += " ... (" + std::to_string(message.size()) + " bytes in all)";
            return text;
        }

        // Observers get every line as it was logged, cut but not escaped, before the repeat limit and the level
        // written; returns whether the line is to be written at all.
        bool observeAndWrites(int level, const std::string& category, std::string_view message)
        {
            if (LogObservers::any())
            {
                std::string_view cut = message.substr(0, std::min(message.size(), Log::kMaxMessageBytes));
                // Never end inside a UTF-8 sequence.
                while (cut.size() < message.size() && !cut.empty() &&
                       (static_cast<unsigned char>(message[cut.size()]) & 0xc0) == 0x80)
                    cut.remove_suffix(1);
                LogObservers::notify({level, category, std::string(cut), 1, LogOwner::current()});
            }
            return !(level < g_writtenLevel && level >= kErrorLevel);
        }

        // Writes the counts of held-back lines when their window ends, also when no further line of their
        // shape comes. Started by the first line held back; the end of the process joins it and writes what is
        // still held.
        class HeldLineWriter
        {
        public:
            HeldLineWriter() : m_thread([this] { run(); }) {}

            ~HeldLineWriter()
            {
                Sinks& s = sinks();
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    s.writerEnded = true;
                }
                s.heldChanged.notify_all();
                m_thread.join();
                std::lock_guard<std::mutex> lock(s.mutex);
                std::vector<LogRepeatLimit::Line> due;
                s.repeats.takeDue(LogRepeatLimit::Clock::now(), due, true);
                writeLines(s, due);
                std::fflush(stderr);
            }

            HeldLineWriter(const HeldLineWriter&) = delete;
            HeldLineWriter& operator=(const HeldLineWriter&) = delete;

        private:
            void run()
            {
                Sinks& s = sinks();
                std::unique_lock<std::mutex> lock(s.mutex);
                std::vector<LogRepeatLimit::Line> due;
                while (!s.writerEnded)
                {
                    if (const auto next = s.repeats.nextDue())
                        s.heldChanged.wait_until(lock, *next);
                    else
                        s.heldChanged.wait(lock);
                    due.clear();
                    s.repeats.takeDue(LogRepeatLimit::Clock::now(), due);
                    writeLines(s, due);
                }
            }

            std::thread m_thread;
        };

        // With the sinks' lock held: the writer's thread waits for the lock before it looks at the table.
        void startHeldLineWriter()
        {
            static HeldLineWriter writer;
        }
    }

    std::atomic<int> Log::g_globalLevel{std::min(requestedLevel(), kErrorLevel)};

    bool Log::isAccepted(int level, const std::string&)
    {
        return level >= g_globalLevel.load(std::memory_order_relaxed);
    }

    void Log::log(int level, const std::string& category, const std::string& message, const std::string&, int)
    {
        logKeyed(level, category, {}, {}, message);
    }

    bool Log::logKeyed(int level, const std::string& category, std::string_view kind, std::string_view source,
                       const std::string& message)
    {
        return logAbout(level, category, kind, source, {}, {}, message);
    }

    bool Log::logAbout(int level, const std::string& category, std::string_view kind, std::string_view source,
                       std::string_view subjects, std::string_view subject, const std::string& message)
    {
        // Text from outside the process reaches many messages (device names, headers, a peer's words): no byte
        // of it may start a line of its own or drive the terminal, in any sink.
        if (!observeAndWrites(level, category, message))
            return false;
        Record record{level, String::escapedLine(category), escapedMessage(message)};
        std::vector<LogRepeatLimit::Line> due;
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.writerEnded)
        {
            deliver(s, record);
            return true;
        }
        const uint64_t heldBefore = s.repeats.heldKeys();
        // A peer's name goes into a count as it is: it is escaped as the message is.
        const std::string peer = subject.empty() ? std::string() : String::escapedLine(subject, 256, nullptr);
        const bool passes = s.repeats.admit(level, record.category, kind, source, record.message,
                                            LogRepeatLimit::Clock::now(), due, {subjects, peer});
        writeLines(s, due);
        if (passes)
            deliver(s, record);
        else if (s.repeats.heldKeys() > heldBefore)
        {
            startHeldLineWriter();
            s.heldChanged.notify_one();
        }
        return passes;
    }

    bool Log::logOnce(int level, const std::string& category, std::string_view id, const std::string& message)
    {
        if (level < g_globalLevel.load(std::memory_order_relaxed) || !isAccepted(level, category) ||
            !observeAndWrites(level, category, message))
            return false;
        Record record{level, String::escapedLine(category), escapedMessage(message)};
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.repeats.admitOnce(record.category, id))
            return false;
        deliver(s, record);
        return true;
    }

    void Log::flushHeld()
    {
        std::vector<LogRepeatLimit::Line> due;
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.repeats.takeDue(LogRepeatLimit::Clock::now(), due, true);
        writeLines(s, due);
        // What follows starts afresh: a report, or a test's capture that asserts exact lines.
        s.repeats.restart();
        std::fflush(stderr);
    }

    int Log::addSink(Sink sink, bool echoToStderr)
    {
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        const int id = s.nextId++;
        s.entries.push_back({id, std::move(sink), echoToStderr});
        if (!echoToStderr)
            ++s.silencers;
        return id;
    }

    void Log::removeSink(int id)
    {
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto it = s.entries.begin(); it != s.entries.end(); ++it)
        {
            if (it->id == id)
            {
                if (!it->echo)
                    --s.silencers;
                s.entries.erase(it);
                return;
            }
        }
    }
}
