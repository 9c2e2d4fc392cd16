#include "Host/app/ShutdownSignals.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace Veltrano
{
    namespace
    {
        constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
        constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

        // What the handler touches: a lock-free atomic and descriptors set before any handler is installed. The
        // socket pair stays open for the life of the process: a handler that began on another thread just before
        // the dispositions came back may still write to it, and a closed descriptor's number could by then name
        // another file.
        static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free atomic");
        std::atomic<int> g_first{0};
        int g_readEnd = -1;
        int g_writeEnd = -1;

        struct sigaction g_previous[kSignalCount];
        bool g_installed[kSignalCount] = {};

        void onSignal(int number)
        {
            int none = 0;
            if (!g_first.compare_exchange_strong(none, number))
            {
                // The orderly end is under way (or the GUI thread is stuck before it): whoever signals again wants
                // the process gone now. The signal is blocked while this handler runs, so the raised one ends
                // the process, by that signal, as soon as the handler returns.
                struct sigaction fallback = {};
                fallback.sa_handler = SIG_DFL;
                sigemptyset(&fallback.sa_mask);
                sigaction(number, &fallback, nullptr);
                raise(number);
                return;
            }
            const int savedErrno = errno;
            const char byte = static_cast<char>(number);
            // Never blocks, never raises SIGPIPE; a full buffer already holds a wake-up.
            while (send(g_writeEnd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR)
            {
            }
            errno = savedErrno;
        }
    } // namespace

    ShutdownSignals::ShutdownSignals()
    {
        if (g_readEnd < 0)
        {
            int ends[2] = {-1, -1};
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
            {
                std::perror("veltrano-host: no socket pair for the signal handlers; signals end the host at once");
                return;
            }
            g_readEnd = ends[0];
            g_writeEnd = ends[1];
        }
        m_notifier = std::make_unique<QSocketNotifier>(g_readEnd, QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });

        for (int i = 0; i < kSignalCount; ++i)
        {
            if (sigaction(kSignals[i], nullptr, &g_previous[i]) != 0 || g_previous[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction action = {};
            action.sa_handler = onSignal;
            // The handlers never run nested: a second signal waits until the first one's handler has noted it.
            sigemptyset(&action.sa_mask);
            for (int other : kSignals)
                sigaddset(&action.sa_mask, other);
            // Threads in a system call go on with it: much of the code they run does not expect EINTR.
            action.sa_flags = SA_RESTART;
            g_installed[i] = sigaction(kSignals[i], &action, nullptr) == 0;
        }
    }

    ShutdownSignals::~ShutdownSignals()
    {
        for (int i = 0; i < kSignalCount; ++i)
            if (g_installed[i])
            {
                sigaction(kSignals[i], &g_previous[i], nullptr);
                g_installed[i] = false;
            }
    }

    int ShutdownSignals::received()
    {
        return g_first.load();
    }

    std::string ShutdownSignals::name(int signalNumber)
    {
        switch (signalNumber)
        {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(signalNumber);
        }
    }

    void ShutdownSignals::onReadable()
    {
        char bytes[16];
        while (recv(g_readEnd, bytes, sizeof(bytes), MSG_DONTWAIT) > 0)
        {
        }
        const int number = received();
        if (number == 0 || m_announced)
            return;
        m_announced = true;
        emit requested(number);
    }
} // namespace Veltrano
