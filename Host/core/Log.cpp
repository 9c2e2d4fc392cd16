// The log: every record is one line. Control characters and bytes that are no valid UTF-8 in a category or
// message arrive escaped (String::escapedLine), in the sinks and on stderr alike, so that text from outside
// the process can neither start a line of its own nor drive the terminal. The sinks see every record; what
// goes to stderr is limited as well: lines that repeat with the same level, category and shape more than a
// few times a second are held back and counted (LogRepeatLimit), the count written when their window ends.
#include "Host/core/Log.h"

#include "Host/core/EscapedLine.h"
#include "Host/core/LogRepeatLimit.h"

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
        int initialLevel()
        {
            if (const char* env = std::getenv("VELTRANO_LOG_LEVEL"))
                return std::atoi(env);
            return 2;
        }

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
            // The rest limits what goes to stderr: the sinks see every record.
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

        // With the sinks' lock held.
        void writeLines(const Sinks& s, const std::vector<LogRepeatLimit::Line>& lines)
        {
            if (s.silencers != 0)
                return;
            for (const auto& line : lines)
                writeLine(line.level, line.category, line.text);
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

    std::atomic<int> Log::g_globalLevel{initialLevel()};

    bool Log::isAccepted(int level, const std::string&)
    {
        return level >= g_globalLevel.load(std::memory_order_relaxed);
    }

    void Log::log(int level, const std::string& category, const std::string& message, const std::string&, int)
    {
        // Text from outside the process reaches many messages (device names, headers, a peer's words): no byte
        // of it may start a line of its own or drive the terminal, in any sink.
        const Record record{level, String::escapedLine(category), String::escapedLine(message)};
        std::vector<LogRepeatLimit::Line> due;
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const auto& entry : s.entries)
            entry.sink(record);
        if (s.silencers != 0)
            return;
        if (s.writerEnded)
        {
            writeLine(level, record.category, record.message);
            return;
        }
        const uint64_t heldBefore = s.repeats.heldShapes();
        const bool passes =
            s.repeats.admit(level, record.category, record.message, LogRepeatLimit::Clock::now(), due);
        writeLines(s, due);
        if (passes)
            writeLine(level, record.category, record.message);
        else if (s.repeats.heldShapes() > heldBefore)
        {
            startHeldLineWriter();
            s.heldChanged.notify_one();
        }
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
