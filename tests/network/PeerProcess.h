// An independent peer program (Node's ws or a raw Python script from tests/network/peers) run as a child
// process. Its stdout is read line by line with bounded waits; a peer that listens prints "PORT=<n>" once.
// Lines written with writeLine go to its stdin; its stderr passes through to the test's, or, for programs that
// print to stderr, is read as lines together with its stdout (Stderr::AsLines). The destructor
// kills and reaps the child, so a failing test never leaves a peer behind. Use from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano::Testing
{
    class PeerProcess
    {
    public:
        using Duration = std::chrono::milliseconds;
        static constexpr Duration kDefaultBound{10000};

        enum class Stderr
        {
            PassThrough,  // to the test's own stderr
            AsLines,      // into the same pipe as stdout, read by readLine and waitForLine
        };

        // Starts `argv[0]` with the arguments; started() tells whether the child runs.
        explicit PeerProcess(std::vector<std::string> argv, Stderr stderrMode = Stderr::PassThrough);
        ~PeerProcess();
        PeerProcess(const PeerProcess&) = delete;
        PeerProcess& operator=(const PeerProcess&) = delete;

        // A Node script of tests/network/peers, run with its ws module.
        static std::vector<std::string> node(const std::string& script, std::vector<std::string> args = {});
        // A Python script of tests/network/peers (standard library only).
        static std::vector<std::string> python(const std::string& script, std::vector<std::string> args = {});
        // Whether the peers' Node modules are installed (scripts/install-deps runs npm ci).
        static bool nodeModulesInstalled();

        bool started() const { return m_pid > 0; }

        // The port from the "PORT=<n>" line, waiting at most `bound`; 0 when it did not come.
        int port(Duration bound = kDefaultBound);
        // The next line of the peer's stdout without its line break; empty optional on time-out or end.
        std::optional<std::string> readLine(Duration bound = kDefaultBound);
        // Reads lines until one starts with `prefix` and returns it; every line read stays in lines().
        std::optional<std::string> waitForLine(const std::string& prefix, Duration bound = kDefaultBound);
        // Writes one line to the peer's stdin; false when the peer no longer reads.
        bool writeLine(const std::string& line);
        // Waits for the peer to end by itself; its exit status, or empty on time-out.
        std::optional<int> waitForExit(Duration bound = kDefaultBound);
        // Every line read so far, in order.
        const std::vector<std::string>& lines() const { return m_lines; }

    private:
        bool fill(std::chrono::steady_clock::time_point deadline);
        void kill();

        pid_t m_pid = -1;
        int m_stdout = -1;
        int m_stdin = -1;
        bool m_eof = false;
        std::string m_buffer;
        std::vector<std::string> m_lines;
        int m_port = 0;
    };
}
