// A thing whose log lines its peers or its input drive (a server, a client, a link, a decoder): every such line it
// logs goes through it, keyed by the line's kind and this source (Log::logAbout), so that the log limits each kind
// whatever the text, and all of the source's kinds pass its one gate for its peers together: a source writes
// fewer than 100 lines in 8 s however its peers behave. A line is about the source itself or about one peer,
// named by its address (the connections of one address are one peer); each has a share of the gate of its own.
// The source holds no count of its own: the log keeps and writes them. A source has a category, which every line
// and count it logs carries.
// A source may serve another (a listener of a server, a server of a thing that serves its clients through several
// of them): follow() makes its lines pass the other's gate, so that the thing they serve keeps one bound.
// Threads: log() and follow() from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace Veltrano
{
    class LogSource
    {
    public:
        // `category` is not empty; `owner` tells apart the objects of one category; `peers` is the word for the
        // peers its lines are about, in a count ("clients").
        LogSource(std::string category, const void* owner, std::string peers = "clients");
        ~LogSource();
        LogSource(const LogSource&) = delete;
        LogSource& operator=(const LogSource&) = delete;

        // Logs `text` at `level` as a line of `kind` about the source itself, when the level is accepted; `code`
        // (an error's) tells apart the kinds of one name, so that one error repeated at will does not hide
        // another. Returns whether the line went out now.
        bool log(int level, std::string_view kind, const std::string& text, int code = 0) const;

        // As log, for a line about one peer, named in the text; `peer` is its address, or its address and port
        // ("127.0.0.1:40000", "[::1]:40000"), of which the address is the peer.
        bool logAbout(int level, std::string_view kind, std::string_view peer, const std::string& text,
                      int code = 0) const;

        // Whether a line of `level` would be logged at all: a caller may skip building it.
        bool accepted(int level) const;

        const std::string& category() const { return m_category; }

        // This source's lines pass `owner`'s gate from now on, and a source following this one follows `owner`.
        void follow(const LogSource& owner);

        // The address of a peer named by its address and port.
        static std::string_view addressOf(std::string_view peer);

    private:
        const std::string m_category;
        const std::string m_peers;
        const void* const m_owner;
        // The gate the lines pass: the owner's, or the one followed. A gate is its owner's for as long as a source
        // of that owner lives; an object made later at the same address gets a gate of its own, so that it never
        // starts with what an earlier one's peers spent.
        std::atomic<uint64_t> m_gate;
    };
}
