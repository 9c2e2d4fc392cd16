// The log: every record is one line. Control characters and bytes that are no valid UTF-8 in a category or
// message arrive escaped (String::escapedLine), in the sinks and on stderr alike, so that text from outside
// the process can neither start a line of its own nor drive the terminal; a message beyond kMaxMessageBytes is
// cut. Before any sink sees a line, the log's one limit applies (LogRepeatLimit): lines of one key that repeat
// more than a few times a second are held back and counted, and the count is written when their window ends,
// by the log's own writer, also when no further line of their key comes. Observers (LogObservers) see every line
// before that limit, as it was logged.
#include "Host/core/Log.h"

#include "Host/core/EscapedLine.h"
#include "Host/core/LogObservers.h"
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
            // The rest limits what goes to the sinks and stderr (LogObservers see every line).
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

        // The message cut to kMaxMessageBytes, at the start of a UTF-8 sequence, saying its size.
        std::string_view cutMessage(std::string_view message, std::string& storage)
        {
            if (message.size() <= Log::kMaxMessageBytes)
                return message;
            size_t end = Log::kMaxMessageBytes;
            for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(message[end]) & 0xc0) == 0x80; ++back)
                --end;
            storage.assign(message.substr(0, end));
            storage += " ... (" + std::to_string(message.size()) + " bytes in all)";
            return storage;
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
        // Text from outside the process reaches many messages (device names, headers, a peer's words): no byte
        // of it may start a line of its own or drive the terminal, in any sink.
        std::string cut;
        const std::string_view whole = cutMessage(message, cut);
        if (LogObservers::any())
            LogObservers::notify({level, category, std::string(whole)});
        if (level < g_writtenLevel && level >= kErrorLevel)
            return false;
        Record record{level, String::escapedLine(category), String::escapedLine(whole)};
        std::vector<LogRepeatLimit::Line> due;
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.writerEnded)
        {
            deliver(s, record);
            return true;
        }
        const uint64_t heldBefore = s.repeats.heldKeys();
        const bool passes = s.repeats.admit(level, record.category, kind, source, record.message,
                                            LogRepeatLimit::Clock::now(), due);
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

    void Log::flushHeld()
    {
        std::vector<LogRepeatLimit::Line> due;
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.repeats.takeDue(LogRepeatLimit::Clock::now(), due, true);
        writeLines(s, due);
        // What follows starts afresh: a report, or a test's capture that asserts exact lines.
        s.repeats = LogRepeatLimit();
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
