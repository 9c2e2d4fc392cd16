// The log lines of one transport whose number its peers decide: a line for every connection, every leave,
// every failed read or write. Each kind of line goes out as it comes a few times, then at most once a second
// (RateLimitedLog), the lines in between counted in the next line of the kind, or in flush() once a second
// has passed. A kind is named by the plural noun its summary uses ("connections established") and, for errors,
// the error's code, so that one error repeated at will does not hide a different one.
// Threads: every call from any thread; no lock is held while a line is logged.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Veltrano
{
    class RateLimitedLog;
}

namespace Veltrano::Network
{
    class PeerLog
    {
    public:
        explicit PeerLog(std::string category);
        // Writes what is still held back.
        ~PeerLog();
        PeerLog(const PeerLog&) = delete;
        PeerLog& operator=(const PeerLog&) = delete;

        // Lines of a kind that go out as they come before the limit applies.
        static constexpr int kFreeLines = 5;
        // Kinds told apart; further ones share one, so that a peer cannot grow the table either.
        static constexpr size_t kMaxKinds = 64;

        // Logs `text` at `level` as a line of the kind (`what`, `code`), or holds it back. Returns whether
        // anything of this log is held back, so that the caller can arrange a flush a second later.
        bool log(int level, const std::string& what, const std::string& text, int code = 0);

        // Writes the count of what was held back for kinds whose last line is a second old (with `force`, of
        // all). Returns whether anything is still held back.
        bool flush(bool force = false);

    private:
        struct Kind
        {
            int freeLines = kFreeLines;
            std::unique_ptr<RateLimitedLog> limiter;
        };

        const std::string m_category;
        std::mutex m_mutex;  // guards m_kinds; never held while logging
        std::map<std::string, Kind> m_kinds;
    };
}
