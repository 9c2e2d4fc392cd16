// PeerProcess: spawning with three pipes, and the bounded line reads over both outputs.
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
#include <cstdlib>
#include <cstring>

// Runs a child program with its stdin, stdout and stderr on pipes and turns its output into lines.
// The constructor checks the path, makes the pipes and spawns; when a step fails it leaves an
// error text and no process, and later calls then return empty or false. Line reads first look in
// a channel's buffer and call pump for more bytes, and waitForExit uses the same pump to drain
// both outputs before it reaps the child. A deadline is fixed once per outer call and passed down,
// so repeated polls share one bound. The process id and the descriptors go back to -1 once they
// are given up, which makes the cleanup in kill harmless to repeat.
extern char** environ;

namespace Veltrano::Testing
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        // Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions of a
        // millisecond are cut off, so with 0.4 ms left poll only looks and does not wait.
        int remainingMs(Clock::time_point deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            return left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }

        bool executable(const std::string& path)
        {
            return ::access(path.c_str(), X_OK) == 0;
        }

        std::string peersDir()
        {
            return sourcePath("tests/network/peers");
        }

        void closeBoth(int fds[2])
        {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    }

    PeerProcess::PeerProcess(std::vector<std::string> argv)
    {
        // A peer that dies must not take the test down with it when the test writes to its stdin.
        ::signal(SIGPIPE, SIG_IGN);
        // posix_spawn does not search PATH, so a bare name is refused here. Returning early leaves
        // the process id and all descriptors at -1, and the destructor has nothing to undo.
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        {
            m_startError = "not an absolute program path: \"" + (argv.empty() ? std::string() : argv[0]) + "\"";
            std::fprintf(stderr, "PeerProcess: %s\n", m_startError.c_str());
            return;
        }
        int out[2];
        int err[2];
        int in[2];
        // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of a
        // write end would hold back the end of file that pump and waitForExit rely on.
        if (::pipe2(out, O_CLOEXEC) != 0)
        {
            m_startError = std::strerror(errno);
            return;
        }
        if (::pipe2(err, O_CLOEXEC) != 0)
        {
            m_startError = std::strerror(errno);
            closeBoth(out);
            return;
        }
        if (::pipe2(in, O_CLOEXEC) != 0)
        {
            m_startError = std::strerror(errno);
            closeBoth(out);
            closeBoth(err);
            return;
        }
        // The actions run in the child in the order they are added. The pipe ends must be
        // duplicated onto 0, 1 and 2 before everything from 3 up is closed, or there would be
        // nothing left to duplicate. The duplicates do not inherit close-on-exec, so they survive
        // into the new program.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        // Nothing else of the test's: a peer holding the test's sockets would keep connections open that a
        // server under test closed.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        // These pointers lead into the strings of argv, which must stay unchanged until
        // posix_spawn returns. The list ends with a null pointer, as exec requires.
        std::vector<char*> args;
        for (std::string& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        // The child's ends are closed here whether or not the spawn worked. If the test kept
        // out[1] or err[1], its own copy would keep the pipe open and reading would never reach
        // the end.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        ::close(in[0]);
        if (error != 0)
        {
            m_startError = std::string("cannot start ") + args[0] + ": " + std::strerror(error);
            std::fprintf(stderr, "PeerProcess: %s\n", m_startError.c_str());
            ::close(out[0]);
            ::close(err[0]);
            ::close(in[1]);
            return;
        }
        m_pid = pid;
        m_out.fd = out[0];
        m_err.fd = err[0];
        m_stdin = in[1];
    }

    PeerProcess::~PeerProcess()
    {
        kill();
    }

    std::vector<std::string> PeerProcess::node(const std::string& script, std::vector<std::string> args)
    {
        // rfind with position 0 can match only at the start, so this tests for a leading "/"
        // without scanning the rest.
        const std::string path = script.rfind('/', 0) == 0 ? script : peersDir() + "/" + script;
        std::vector<std::string> argv{VELTRANO_NODE, path};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    std::vector<std::string> PeerProcess::python(const std::string& script, std::vector<std::string> args)
    {
        const std::string path = script.rfind('/', 0) == 0 ? script : peersDir() + "/" + script;
        // Python buffers stdout in blocks when it is a pipe; without -u a "PORT=" line could sit
        // in the peer while port() waits for it.
        std::vector<std::string> argv{VELTRANO_PYTHON, "-u", path};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    bool PeerProcess::nodeModulesInstalled()
    {
        return ::access((peersDir() + "/node_modules/ws/package.json").c_str(), R_OK) == 0;
    }

    std::string PeerProcess::findProgram(const std::string& name, const std::vector<std::string>& extraDirs)
    {
        if (name.empty())
            return {};
        if (name.find('/') != std::string::npos)
        {
            // A name with a "/" bypasses PATH, as in a shell. A relative one is joined to the
            // working directory, since the constructor accepts absolute paths only: "tools/x" in
            // /work gives "/work/tools/x".
            if (!executable(name))
                return {};
            if (name[0] == '/')
                return name;
            char cwd[4096];
            return ::getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" + name : std::string();
        }
        std::vector<std::string> dirs;
        if (const char* path = std::getenv("PATH"))
        {
            std::string all = path;
            size_t start = 0;
            for (;;)
            {
                // For "/usr/bin:/bin" the first colon is at 8, giving "/usr/bin"; start becomes 9,
                // no colon follows, and the remainder "/bin" is the last entry.
                const size_t colon = all.find(':', start);
                dirs.push_back(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
                if (colon == std::string::npos)
                    break;
                start = colon + 1;
            }
        }
        dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
        // Empty and relative PATH entries are skipped, so that the result is an absolute path.
        for (const std::string& dir : dirs)
            if (!dir.empty() && dir[0] == '/' && executable(dir + "/" + name))
                return dir + "/" + name;
        return {};
    }

    int PeerProcess::port(Duration bound)
    {
        // The port is remembered, because waitForLine consumes the line and a second search would
        // not find it. The 5 skips "PORT=", so "PORT=8080" gives 8080.
        if (m_port == 0)
            if (auto line = waitForLine("PORT=", bound))
                m_port = std::atoi(line->c_str() + 5);
        return m_port;
    }

    // Both outputs are read whenever either is waited for: a peer blocked on a full stderr pipe would
    // otherwise never write the stdout line the test waits for.
    bool PeerProcess::pump(Channel& wanted, Clock::time_point deadline)
    {
        if (wanted.fd < 0 || wanted.eof)
            return false;
        for (;;)
        {
            Channel* channels[2] = {&m_out, &m_err};
            pollfd fds[2];
            Channel* polled[2];
            nfds_t count = 0;
            // A channel at its end is left out: poll would report its hang-up at once every time,
            // and the loop would spin until the deadline.
            for (Channel* c : channels)
                if (c->fd >= 0 && !c->eof)
                {
                    fds[count] = pollfd{c->fd, POLLIN, 0};
                    polled[count++] = c;
                }
            int ready;
            // The remaining time is computed anew after each interruption, so signals cannot
            // stretch the bound.
            do
                ready = ::poll(fds, count, remainingMs(deadline));
            while (ready < 0 && errno == EINTR);
            if (ready <= 0)
                return false;
            bool wantedMoved = false;
            for (nfds_t i = 0; i < count; ++i)
            {
                // A hang-up may come without POLLIN; the read then returns 0 and marks the end.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                Channel& c = *polled[i];
                char chunk[4096];
                const ssize_t n = ::read(c.fd, chunk, sizeof(chunk));
                if (n <= 0)
                    c.eof = true;
                else
                {
                    c.buffer.append(chunk, static_cast<size_t>(n));
                    if (&c == &m_err && m_echoErrors)
                        std::fwrite(chunk, 1, static_cast<size_t>(n), stderr);
                }
                if (&c == &wanted)
                    wantedMoved = true;
            }
            // If only the other channel had bytes, they are stored and the loop polls again with
            // the same deadline.
            if (wantedMoved)
                return !wanted.eof;
        }
    }

    std::optional<std::string> PeerProcess::readLineFrom(Channel& channel, Duration bound)
    {
        const auto deadline = Clock::now() + bound;
        for (;;)
        {
            // The buffer is searched before pumping, so lines that arrived earlier are returned
            // even after the peer ended or the bound ran out. With "ok\r\nab" the result is "ok"
            // and "ab" stays for the next call; a time-out also leaves such a partial line in
            // place.
            const auto end = channel.buffer.find('\n');
            if (end != std::string::npos)
            {
                std::string line = channel.buffer.substr(0, end);
                channel.buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                channel.lines.push_back(line);
                return line;
            }
            if (!pump(channel, deadline))
                return std::nullopt;
        }
    }

    std::optional<std::string> PeerProcess::waitForLineFrom(Channel& channel, const std::string& prefix,
                                                            Duration bound)
    {
        const auto deadline = Clock::now() + bound;
        for (;;)
        {
            // Each read gets only what is left of the whole bound, so a chatty peer cannot prolong
            // the wait. Lines that do not match are consumed, and a later wait will not see them
            // again.
            auto line = readLineFrom(channel, std::chrono::duration_cast<Duration>(deadline - Clock::now()));
            if (!line || line->compare(0, prefix.size(), prefix) == 0)
                return line;
        }
    }

    std::optional<std::string> PeerProcess::readLine(Duration bound)
    {
        return readLineFrom(m_out, bound);
    }

    std::optional<std::string> PeerProcess::waitForLine(const std::string& prefix, Duration bound)
    {
        return waitForLineFrom(m_out, prefix, bound);
    }

    std::optional<std::string> PeerProcess::readErrorLine(Duration bound)
    {
        return readLineFrom(m_err, bound);
    }

    std::optional<std::string> PeerProcess::waitForErrorLine(const std::string& prefix, Duration bound)
    {
        return waitForLineFrom(m_err, prefix, bound);
    }

    bool PeerProcess::writeLine(const std::string& line)
    {
        if (m_stdin < 0)
            return false;
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size())
        {
            // A pipe may take only part of the text; if 10 of 12 bytes went through, the next
            // write starts at offset 10. As SIGPIPE is ignored, a closed reader shows up as an
            // error return.
            const ssize_t n = ::write(m_stdin, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void PeerProcess::closeInput()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }

    std::optional<int> PeerProcess::waitForExit(Duration bound)
    {
        if (m_pid <= 0)
            return std::nullopt;
        // The child's end closes its outputs; only then is waitpid sure to return promptly. (A grandchild that
        // inherited them would keep them open: peers do not leave any behind.)
        const auto deadline = Clock::now() + bound;
        for (Channel* c : {&m_out, &m_err})
            while (c->fd >= 0 && !c->eof)
                if (!pump(*c, deadline) && !c->eof)
                    return std::nullopt;
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return std::nullopt;
        // A reaped id may be given to another process, so it is forgotten at once and kill() will
        // not signal it. From here on started() is false.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void PeerProcess::kill()
    {
        // SIGKILL cannot be caught and also ends a stopped child, so the unbounded waitpid
        // returns. Reaping keeps the child from staying behind as a zombie.
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        // What the peer still said on stderr belongs in the test's log.
        if (m_err.fd >= 0 && !m_err.eof)
        {
            // With the child dead the pipe normally ends at once; the bound covers a descendant
            // that still holds it open.
            const auto deadline = Clock::now() + std::chrono::milliseconds(500);
            while (pump(m_err, deadline))
            {
            }
        }
        for (int* fd : {&m_out.fd, &m_err.fd, &m_stdin})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
}
