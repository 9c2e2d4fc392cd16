// Host logging: numeric levels (0-1 debug, 2 info, 3 warning, 4 error, 5 fatal) and a category text.
// Callers test the level before they build a message (VELTRANO_LOG does so); sinks run on the logging thread
// under the log's own lock, so a sink must not log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace Veltrano
{
    class Log
    {
    public:
        // Messages below this level are dropped before they are built. Default 2, or $VELTRANO_LOG_LEVEL.
        static std::atomic<int> g_globalLevel;

        // Whether a message of this level and category would reach a sink.
        static bool isAccepted(int level, const std::string& category);

        // Hands one message to every sink, unless the line repeats too often (LogRepeatLimit): a line logged
        // here is limited by its whole text. file and line describe the source position ("" and -1: none).
        static void log(int level, const std::string& category, const std::string& message,
                        const std::string& file = "", int line = -1);

        // Hands one message to every sink, limited with the other lines of its kind from its source, whatever
        // their text: every line whose text or number a peer or a file decides is logged this way. `kind` names
        // the line ("client connected"), `source` the thing it comes from (a connection, a transport). Returns
        // whether the line went out now (false: held back, to be counted).
        static bool logKeyed(int level, const std::string& category, std::string_view kind, std::string_view source,
                             const std::string& message);

        // As logKeyed, for a line of a source that serves peers (LogSource, the one way in for them): all of the
        // source's lines pass its gate (LogRepeatLimit), `subject` names the peer the line is about (its address;
        // empty: the source itself) and `subjects` is the word for the source's peers ("clients").
        static bool logAbout(int level, const std::string& category, std::string_view kind, std::string_view source,
                             std::string_view subjects, std::string_view subject, const std::string& message);

        // Hands one message to every sink the first time `id` comes in this category in the process's life;
        // later ones are dropped, not counted: for a fact that stays true once said (a settings file that cannot
        // be read). Returns whether it went out.
        static bool logOnce(int level, const std::string& category, std::string_view id, const std::string& message);

        // Writes every held-back count now, as its window's end would (before a report that follows the log).
        static void flushHeld();

        // A message is cut where its escaped text would pass this, and says how long it was: a peer's text must
        // not make a line of any length.
        static constexpr size_t kMaxMessageBytes = 4096;

        struct Record
        {
            int level;
            std::string category;
            std::string message;
            // The lines this record stands for: more than 1 for the count of lines held back.
            uint64_t count = 1;
            // The object the logging thread worked for (LogOwner::current()); observers only, null in sinks.
            const void* owner = nullptr;
        };
        using Sink = std::function<void(const Record&)>;

        // Adds a sink; the id removes it again. While any sink is installed with echo off, the default
        // stderr sink is silent (tests that capture do not litter the output).
        static int addSink(Sink sink, bool echoToStderr = true);
        static void removeSink(int id);
    };
}

// Logs `streamExpr` (an ostream expression) when the level is accepted; nothing is built otherwise.
#define VELTRANO_LOG(level, category, streamExpr)                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        if ((level) >= ::Veltrano::Log::g_globalLevel.load(std::memory_order_relaxed) &&                               \
            ::Veltrano::Log::isAccepted((level), (category)))                                                          \
        {                                                                                                              \
            std::ostringstream veltranoLogStream_;                                                                     \
            veltranoLogStream_ << streamExpr;                                                                          \
            ::Veltrano::Log::log((level), (category), veltranoLogStream_.str(), "", -1);                               \
        }                                                                                                              \
    } while (false)
