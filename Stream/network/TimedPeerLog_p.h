// Internal to the transports: a PeerLog whose held-back lines are counted in the log a second after they were
// held, by a timer on the transport's I/O context, also when no further line of their kind comes.
// Threads: log() from any thread. The owner destroys it after the threads that run the context were joined and
// before the context goes (a pending wait is then dropped with the context, never run); what is still held is
// written then.
#pragma once

#include "Stream/network/PeerLog.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>
#include <string>

namespace Veltrano::Network::Detail
{
    class TimedPeerLog
    {
    public:
        TimedPeerLog(std::string category, boost::asio::io_context& context)
            : m_log(std::move(category)), m_timer(context)
        {
        }

        void log(int level, const std::string& what, const std::string& text, int code = 0)
        {
            if (m_log.log(level, what, text, code))
                arm();
        }

    private:
        void arm()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_armed)
                return;
            m_armed = true;
            m_timer.expires_after(std::chrono::seconds(1));
            m_timer.async_wait([this](const boost::system::error_code& error) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_armed = false;
                }
                if (!error && m_log.flush())
                    arm();
            });
        }

        PeerLog m_log;
        std::mutex m_mutex;  // guards the timer and m_armed
        boost::asio::steady_timer m_timer;
        bool m_armed = false;
    };
}
