// Internal to the TCP and UDP transports: the body of an I/O thread, the guarded emission of a slot's
// signal, and the mark that tells an operation whether it runs on a given I/O thread.
#pragma once

#include "Stream/network/PayloadBytes.h"

#include "Host/core/Log.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace Veltrano::Network::Detail
{
    // The transport object (client, listener or session) whose I/O thread is the current thread, or null.
    inline thread_local const void* t_ioOwner = nullptr;

    // How long an I/O thread keeps polling after its last handler before it blocks. A thread blocked in
    // epoll is woken without the hint a blocking socket read gets, so the kernel may wake it on an idle CPU,
    // which costs tens of microseconds on a virtual machine; a reply that comes within the spin avoids that.
    constexpr std::chrono::microseconds kIoSpin{50};

    // run() with a short busy poll before each block.
    inline void runSpinning(boost::asio::io_context& context)
    {
        using Clock = std::chrono::steady_clock;
        auto lastWork = Clock::now();
        while (!context.stopped())
        {
            if (context.poll() > 0)
            {
                lastWork = Clock::now();
                continue;
            }
            if (context.stopped())
                break;
            if (Clock::now() - lastWork < kIoSpin)
                continue;
            if (context.run_one() == 0)
                break;
            lastWork = Clock::now();
        }
    }

    // Runs the context until it is stopped or out of work. An exception that escapes a handler is logged
    // and running goes on, so that no handler can end the thread or the process.
    inline void runIoContext(boost::asio::io_context& context, const void* owner, const char* category)
    {
        t_ioOwner = owner;
        for (;;)
        {
            try
            {
                runSpinning(context);
                break;
            }
            catch (const std::exception& e)
            {
                VELTRANO_LOG(4, category, "Caught unhandled exception in thread: " << e.what());
            }
            catch (...)
            {
                VELTRANO_LOG(4, category, "Caught unhandled exception in thread: unknown exception");
            }
        }
        t_ioOwner = nullptr;
    }

    // Emits on a signal whose slots may raise: a raising slot is logged and the transport goes on.
    template <typename Signal, typename... Args>
    void emitGuarded(const char* category, const Signal& signal, Args&&... args)
    {
        try
        {
            signal.emitSignal(std::forward<Args>(args)...);
        }
        catch (const std::exception& e)
        {
            VELTRANO_LOG(4, category, "Caught unhandled exception in thread: " << e.what());
        }
        catch (...)
        {
            VELTRANO_LOG(4, category, "Caught unhandled exception in thread: unknown exception");
        }
    }
}
