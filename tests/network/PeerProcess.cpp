/*
 * Runs a child program with its stdin and stdout on pipes and reads its output a line at a time
 * under a deadline. Output takes one path: port() asks waitForLine(), which repeats readLine(),
 * which calls fill() to poll the pipe and append bytes to m_buffer. waitForExit() drains the same
 * pipe before it reaps the child. The pid and both descriptors are -1 when there is nothing to
 * signal, reap, read or close.
 */
#include "PeerProcess.h"

#include "Host/testing/TestPaths.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace Veltrano::Testing
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // Clamped at 0 because poll() takes a negative timeout as "wait forever"; a deadline 5 ms
        // past gives 0, a mere check.
        int remainingMs(Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            return left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }

        std::string peersDir()
        {
            return sourcePath("tests/network/peers");
        }
    }

    PeerProcess::PeerProcess(std::vector<std::string> argv)
    {
        // A peer that dies must not take the test down with it when the test writes to its stdin.
        ::signal(SIGPIPE, SIG_IGN);
        int out[2];
        int in[2];
        // The copies made by dup2 lose O_CLOEXEC, so the child keeps them while the original pipe
        // ends close at exec. Otherwise it would hold a write end of its own stdin and never see
        // it end.
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        if (::pipe2(in, O_CLOEXEC) != 0)
        {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so the first argument must be a path to the program.
        const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        // The parent also closes the child's two ends below: an open write end here would keep the
        // stdout pipe from ever reporting its end.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        if (error != 0)
        {
            std::fprintf(stderr, "PeerProcess: cannot start %s: %s\n", args[0], std::strerror(error));
            ::close(out[0]);
            ::close(in[1]);
            return;
        }
        m_pid = pid;
        m_stdout = out[0];
        m_stdin = in[1];
    }

    PeerProcess::~PeerProcess()
    {
        kill();
    }

    std::vector<std::string> PeerProcess::node(const std::string& script, std::vector<std::string> args)
    {
        std::vector<std::string> argv{VELTRANO_NODE, peersDir() + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    std::vector<std::string> PeerProcess::python(const std::string& script, std::vector<std::string> args)
    {
        // With -u Python does not hold its output back in a buffer, as it otherwise does on a
        // pipe, so a printed line arrives at once.
        std::vector<std::string> argv{VELTRANO_PYTHON, "-u", peersDir() + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    bool PeerProcess::nodeModulesInstalled()
    {
        return ::access((peersDir() + "/node_modules/ws/package.json").c_str(), R_OK) == 0;
    }

    int PeerProcess::port(Duration bound)
    {
        // The port is kept because its line is consumed on reading; "PORT=8080" skips five
        // characters and gives 8080. After a time-out it stays 0 and the next call waits again.
        if (m_port == 0)
            if (auto line = waitForLine("PORT=", bound))
                m_port = std::atoi(line->c_str() + 5);
        return m_port;
    }

    // Reads what is available into the buffer, waiting until the deadline for the first bytes. False at the
    // end of the stream or on time-out.
    bool PeerProcess::fill(Clock::time_point deadline)
    {
        if (m_stdout < 0 || m_eof)
            return false;
        pollfd fd{m_stdout, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&fd, 1, remainingMs(deadline));
        while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = ::read(m_stdout, chunk, sizeof(chunk));
        // poll() also wakes for a hang-up, and read() then returns 0. A read error counts as the
        // end too.
        if (n <= 0)
        {
            m_eof = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    std::optional<std::string> PeerProcess::readLine(Duration bound)
    {
        const auto deadline = Clock::now() + bound;
        for (;;)
        {
            // The buffer is searched before any wait, so lines already received come back even
            // after the end or with no time left. From "PORT=80\r\nrea" this returns "PORT=80" and
            // keeps "rea" for the next chunk.
            const auto end = m_buffer.find('\n');
            if (end != std::string::npos)
            {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                m_lines.push_back(line);
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    std::optional<std::string> PeerProcess::waitForLine(const std::string& prefix, Duration bound)
    {
        const auto deadline = Clock::now() + bound;
        for (;;)
        {
            // Passing on only the time left makes the bound cover the whole search, not each line.
            auto line = readLine(std::chrono::duration_cast<Duration>(deadline - Clock::now()));
            if (!line || line->compare(0, prefix.size(), prefix) == 0)
                return line;
        }
    }

    bool PeerProcess::writeLine(const std::string& line)
    {
        if (m_stdin < 0)
            return false;
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size())
        {
            // A pipe may take only part of the text, so the loop goes on from `done`.
            const ssize_t n = ::write(m_stdin, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    std::optional<int> PeerProcess::waitForExit(Duration bound)
    {
        if (m_pid <= 0)
            return std::nullopt;
        // The child's end closes its stdout; only then is waitpid sure to return promptly.
        const auto deadline = Clock::now() + bound;
        // Draining also frees a child blocked on a full pipe; the bytes stay in m_buffer for
        // readLine().
        while (!m_eof)
        {
            if (!fill(deadline) && !m_eof)
                return std::nullopt;
        }
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return std::nullopt;
        // Once reaped, the pid may be reused, so kill() must not see it again.
        m_pid = -1;
        // A child ended by signal 9 gives 137, the shell's convention.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void PeerProcess::kill()
    {
        // The guard matters: kill(-1, ...) would signal every process the user may signal.
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_stdout >= 0)
            ::close(m_stdout);
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdout = m_stdin = -1;
    }
}
