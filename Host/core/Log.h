// Host logging: numeric levels (0-1 debug, 2 info, 3 warning, 4 error, 5 fatal) and a category text.
// Callers test the level before they build a message (VELTRANO_LOG does so); sinks run on the logging thread
// under the log's own lock, so a sink must not log.
#pragma once

#include <atomic>
#include <functional>
#include <sstream>
#include <string>

namespace Veltrano
{
    class Log
    {
    public:
        // Messages below this level are dropped before they are built. Default 2, or $VELTRANO_LOG_LEVEL.
        static std::atomic<int> g_globalLevel;

        // Whether a message of this level and category would reach a sink.
        static bool isAccepted(int level, const std::string& category);

        // Hands one message to every sink. file and line describe the source position ("" and -1: none).
        static void log(int level, const std::string& category, const std::string& message,
                        const std::string& file = "", int line = -1);

        struct Record
        {
            int level;
            std::string category;
            std::string message;
        };
        using Sink = std::function<void(const Record&)>;

        // Adds a sink; the id removes it again. While any sink is installed with echo off, the default
        // stderr sink is silent (tests that capture do not litter the output).
        static int addSink(Sink sink, bool echoToStderr = true);
        static void removeSink(int id);
    };
}

// Logs `streamExpr` (an ostream expression) when the level is accepted; nothing is built otherwise.
#define VELTRANO_LOG(level, category, streamExpr)                                                  \
    do                                                                                               \
    {                                                                                                \
        if ((level) >= ::Veltrano::Log::g_globalLevel.load(std::memory_order_relaxed) &&            \
            ::Veltrano::Log::isAccepted((level), (category)))                                        \
        {                                                                                            \
            std::ostringstream veltranoLogStream_;                                                   \
            veltranoLogStream_ << streamExpr;                                                        \
            ::Veltrano::Log::log((level), (category), veltranoLogStream_.str(), "", -1);             \
        }                                                                                            \
    } while (false)
