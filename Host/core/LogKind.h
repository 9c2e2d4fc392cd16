// One kind of log line whose number or text a peer or a file decides, from one source (a connection, a
// transport, a decoder): its lines go to the log under that key (Log::logKeyed), so that the log limits them
// together whatever their text. It holds no count of its own: the log keeps and writes them.
// Threads: log() from any thread.
#pragma once

#include <string>
#include <string_view>

namespace Veltrano
{
    class LogKind
    {
    public:
        // `source` tells apart the objects that log lines of one kind; null: the kind is one for the process.
        LogKind(int level, std::string category, std::string kind, const void* source = nullptr);

        // Logs `text` when the level is accepted. Returns whether it went out now (false: not accepted, or held
        // back), so that lines that only complete this one can follow it or stay out with it.
        bool log(const std::string& text) const;

        // As log, for a line about one of the source's many subjects (a device name on a link), named `subject`
        // in the text; `subjects` is the word for them. See Log::logAbout.
        bool logAbout(std::string_view subjects, std::string_view subject, const std::string& text) const;

        // Whether a line would be logged at all: a caller may skip building it.
        bool accepted() const;

        int level() const { return m_level; }

    private:
        const int m_level;
        const std::string m_category;
        const std::string m_kind;
        const std::string m_source;
    };
}
