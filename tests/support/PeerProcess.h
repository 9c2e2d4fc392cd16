// An independent peer program run as a child process: Node's ws or a raw Python script of
// tests/network/peers, a Python helper of another subsystem, or a program of a third-party library (the
// OpenIGTLink examples, ffprobe) named by absolute path. Its stdout and its stderr are each read line by line
// with bounded waits; a peer that listens prints "PORT=<n>" once on stdout. Lines read from stderr are also
// echoed to the test's own stderr, so a failing test's log shows what the peer said. Lines written with
// writeLine go to its stdin. The destructor kills and reaps the child, so a failing test never leaves a peer
// behind. Use from one thread.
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

        // Starts the program `argv[0]`, which must be an absolute path (findProgram looks a name up), with the
        // arguments. started() tells whether the child runs; startError() says why not.
        explicit PeerProcess(std::vector<std::string> argv);
        ~PeerProcess();
        PeerProcess(const PeerProcess&) = delete;
        PeerProcess& operator=(const PeerProcess&) = delete;

        // A Node script run with the networking peers' ws module. A script named without a leading "/" is one
        // of tests/network/peers.
        static std::vector<std::string> node(const std::string& script, std::vector<std::string> args = {});
        // A Python script (standard library only), unbuffered. A script named without a leading "/" is one of
        // tests/network/peers.
        static std::vector<std::string> python(const std::string& script, std::vector<std::string> args = {});
        // Whether the networking peers' Node modules are installed (scripts/install-deps runs npm ci).
        static bool nodeModulesInstalled();
        // The absolute path of an executable: `name` itself when it contains a "/", else the first match on
        // PATH and then in `extraDirs`; empty when there is none.
        static std::string findProgram(const std::string& name, const std::vector<std::string>& extraDirs = {});

        bool started() const { return m_pid > 0; }
        // The child's process id (for signals such as SIGSTOP); -1 when it did not start.
        pid_t pid() const { return m_pid; }
        const std::string& startError() const { return m_startError; }

        // The port from the "PORT=<n>" line on stdout, waiting at most `bound`; 0 when it did not come.
        int port(Duration bound = kDefaultBound);
        // The next line of the peer's stdout without its line break; empty optional on time-out or end.
        std::optional<std::string> readLine(Duration bound = kDefaultBound);
        // Reads stdout lines until one starts with `prefix` and returns it; every line read stays in lines().
        std::optional<std::string> waitForLine(const std::string& prefix, Duration bound = kDefaultBound);
        // The same two for the peer's stderr; its lines stay in errorLines().
        std::optional<std::string> readErrorLine(Duration bound = kDefaultBound);
        std::optional<std::string> waitForErrorLine(const std::string& prefix, Duration bound = kDefaultBound);
        // Whether stderr bytes are echoed to the test's stderr as they are read (true).
        void setEchoErrors(bool echo) { m_echoErrors = echo; }
        // Writes one line to the peer's stdin; false when the peer no longer reads.
        bool writeLine(const std::string& line);
        // Closes the peer's stdin, so that a peer reading it to the end sees the end.
        void closeInput();
        // Waits for the peer to end by itself (both its outputs closed; what was not read yet stays readable);
        // its exit status (128 + signal when a signal ended it), or empty on time-out.
        std::optional<int> waitForExit(Duration bound = kDefaultBound);
        // Every line read so far, in order.
        const std::vector<std::string>& lines() const { return m_out.lines; }
        const std::vector<std::string>& errorLines() const { return m_err.lines; }

    private:
        struct Channel
        {
            int fd = -1;
            bool eof = false;
            std::string buffer;
            std::vector<std::string> lines;
        };

        std::optional<std::string> readLineFrom(Channel& channel, Duration bound);
        std::optional<std::string> waitForLineFrom(Channel& channel, const std::string& prefix, Duration bound);
        // Reads whatever either output has, waiting until the deadline for `wanted` to get bytes or end. False
        // on time-out or when `wanted` has ended.
        bool pump(Channel& wanted, std::chrono::steady_clock::time_point deadline);
        void kill();

        pid_t m_pid = -1;
        int m_stdin = -1;
        Channel m_out;
        Channel m_err;
        std::string m_startError;
        int m_port = 0;
        bool m_echoErrors = true;
    };
}
