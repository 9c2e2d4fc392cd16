#include "Host/core/Log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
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
    }

    std::atomic<int> Log::g_globalLevel{initialLevel()};

    bool Log::isAccepted(int level, const std::string&)
    {
        return level >= g_globalLevel.load(std::memory_order_relaxed);
    }

    void Log::log(int level, const std::string& category, const std::string& message, const std::string&, int)
    {
        Sinks& s = sinks();
        std::lock_guard<std::mutex> lock(s.mutex);
        const Record record{level, category, message};
        for (const auto& entry : s.entries)
            entry.sink(record);
        if (s.silencers == 0)
            std::fprintf(stderr, "[%s] %s%s%s\n", levelName(level), category.c_str(), category.empty() ? "" : ": ",
                         message.c_str());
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
