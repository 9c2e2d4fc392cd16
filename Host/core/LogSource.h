// A thing whose log lines a peer drives (a transport, a connection, a test's link): each of its lines goes to
// the log keyed by the line's kind and this source (Log::logKeyed), so that the log limits the kind whatever
// the text. It holds no count of its own: the log keeps and writes them.
// Threads: log() from any thread.
#pragma once

#include <string>
#include <string_view>

namespace Veltrano
{
    class LogSource
    {
    public:
        // `owner` tells apart the objects of one category.
        LogSource(std::string category, const void* owner);

        // Logs `text` at `level` as a line of `kind` when the level is accepted; `code` (an error's) tells apart
        // the kinds of one name, so that one error repeated at will does not hide another. Returns whether the
        // line went out now.
        bool log(int level, std::string_view kind, const std::string& text, int code = 0) const;

        // As log, for a line about one of this source's many subjects (a client, a device name), named
        // `subject` in the text; `subjects` is the word for them ("clients"). A subject is named as long as this
        // source is not flooded with new ones; the lines of the others are counted with how many they were
        // (Log::logAbout).
        bool logAbout(int level, std::string_view kind, std::string_view subjects, std::string_view subject,
                      const std::string& text, int code = 0) const;

        // Whether a line of `level` would be logged at all: a caller may skip building it.
        bool accepted(int level) const;

        // The name that tells `owner` apart in a key.
        static std::string nameOf(const void* owner);

    private:
        const std::string m_category;
        const std::string m_name;
    };
}
