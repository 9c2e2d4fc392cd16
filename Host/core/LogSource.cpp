/*
 * Files every log line under the numbered gate of its owner and passes it on to Log::logAbout. One
 * process-wide table maps an owner's address to its gate number and counts the sources that hold
 * it: constructing a source takes a reference, destroying it gives the reference back. Logging
 * reads just the source's own atomic copy of the number, so it does not touch the table's lock.
 * follow() replaces that copy and leaves the reference on the source's own owner as it was.
 */
#include "Host/core/LogSource.h"

#include "Host/core/Log.h"

#include <cassert>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace Veltrano
{
    namespace
    {
        // The gates of the owners that have a source now: one for all the sources of an owner, ended with them.
        class Gates
        {
        public:
            uint64_t take(const void* owner)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Held& held = m_byOwner[owner];
                // The first source of an owner draws a new number and later ones share it: two
                // sources of A both get 1, then B gets 2. m_last never goes down, so an address
                // used again after its entry was erased gets a fresh number.
                if (held.sources++ == 0)
                    held.gate = ++m_last;
                return held.gate;
            }

            void give(const void* owner)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto it = m_byOwner.find(owner);
                if (it != m_byOwner.end() && --it->second.sources == 0)
                    m_byOwner.erase(it);
            }

        private:
            struct Held
            {
                uint64_t gate = 0;
                int sources = 0;
            };
            std::mutex m_mutex;
            std::unordered_map<const void*, Held> m_byOwner;
            uint64_t m_last = 0;
        };

        Gates& gates()
        {
            static Gates* const instance = new Gates(); // sources may outlive static destruction
            return *instance;
        }
    }

    // m_owner is declared before m_gate, so it is already set when take() reads it. A null owner
    // makes the source its own owner.
    LogSource::LogSource(std::string category, const void* owner, std::string peers)
        : m_category(std::move(category))
        , m_peers(std::move(peers))
        , m_owner(owner ? owner : this)
        , m_gate(gates().take(m_owner))
    {
        // A line without a category could not be told to whom it belongs.
        assert(!m_category.empty());
        assert(!m_peers.empty());
    }

    LogSource::~LogSource()
    {
        // Gives back the owner named at construction, whatever gate follow() has put in m_gate
        // since; take() and give() must pair on the same address.
        gates().give(m_owner);
    }

    void LogSource::follow(const LogSource& owner)
    {
        m_gate.store(owner.m_gate.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }

    std::string_view LogSource::addressOf(std::string_view peer)
    {
        if (!peer.empty() && peer.front() == '[')
        {
            // "[::1]:40000" has its bracket at 4, so the 3 characters from 1 on give "::1";
            // without a closing bracket the text is returned whole. The result is a view into
            // `peer` and lives no longer than its characters.
            const size_t end = peer.find(']');
            return end == std::string_view::npos ? peer : peer.substr(1, end - 1);
        }
        // One colon: an address and its port; more: an IPv6 address without one.
        const size_t colon = peer.find(':');
        if (colon != std::string_view::npos && peer.find(':', colon + 1) == std::string_view::npos)
            return peer.substr(0, colon);
        return peer;
    }

    bool LogSource::accepted(int level) const
    {
        // The atomic comparison comes first, so a line below the global level is dropped without
        // asking Log::isAccepted about the category.
        return level >= Log::g_globalLevel.load(std::memory_order_relaxed) && Log::isAccepted(level, m_category);
    }

    bool LogSource::log(int level, std::string_view kind, const std::string& text, int code) const
    {
        return logAbout(level, kind, {}, text, code);
    }

    bool LogSource::logAbout(int level, std::string_view kind, std::string_view peer, const std::string& text,
                             int code) const
    {
        if (!accepted(level))
            return false;
        const std::string gate = "#" + std::to_string(m_gate.load(std::memory_order_relaxed));
        const std::string_view address = addressOf(peer);
        // Code 0 leaves the kind as it is; otherwise the number becomes part of it, so "send" with
        // code 32 is logged as the kind "send 32", apart from "send 104".
        if (code == 0)
            return Log::logAbout(level, m_category, kind, gate, m_peers, address, text);
        std::string coded(kind);
        coded += ' ';
        coded += std::to_string(code);
        return Log::logAbout(level, m_category, coded, gate, m_peers, address, text);
    }
}
