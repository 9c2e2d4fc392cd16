/*
 * Sorts log lines into kinds by level, noun and code, writes the first few of a kind directly and
 * passes later ones to that kind's rate limiter. log() and flush() share the table of kinds under
 * one mutex, which both release before anything is written. The destructor's forced flush writes
 * the counts still held.
 */
#include "Stream/network/PeerLog.h"

#include "Stream/core/RateLimitedLog.h"

#include "Host/core/Log.h"

#include <utility>
#include <vector>

namespace Veltrano::Network
{
    PeerLog::PeerLog(std::string category) : m_category(std::move(category)) {}

    PeerLog::~PeerLog()
    {
        flush(true);
    }

    bool PeerLog::log(int level, const std::string& what, const std::string& text, int code)
    {
        // Checked first, so a line that would not be written uses up no free line and adds no
        // kind.
        if (!Log::isAccepted(level, m_category) || level < Log::g_globalLevel.load(std::memory_order_relaxed))
            return false;
        RateLimitedLog* limiter = nullptr;
        bool free = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Level 4, "failed reads" and code 104 give "4 failed reads 104".
            std::string key = std::to_string(level) + " " + what + " " + std::to_string(code);
            auto found = m_kinds.find(key);
            if (found == m_kinds.end())
            {
                // With 64 kinds present a new one falls back to "other", so the table ends at 65
                // entries at most.
                if (m_kinds.size() >= kMaxKinds)
                    key = "other";
                found = m_kinds.find(key);
                if (found == m_kinds.end())
                {
                    Kind kind;
                    kind.limiter = std::make_unique<RateLimitedLog>(
                        level, m_category, key == "other" ? std::string("lines of other kinds") : what);
                    found = m_kinds.emplace(key, std::move(kind)).first;
                }
            }
            Kind& kind = found->second;
            if (kind.freeLines > 0)
            {
                --kind.freeLines;
                free = true;
            }
            // Limiters are never removed, so the pointer stays valid without the lock.
            limiter = kind.limiter.get();
        }
        if (free)
            VELTRANO_LOG(level, m_category, text);
        else
            limiter->log(text);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_kinds)
            if (entry.second.limiter->heldBack() > 0)
                return true;
        return false;
    }

    bool PeerLog::flush(bool force)
    {
        std::vector<RateLimitedLog*> limiters;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_kinds)
                limiters.push_back(entry.second.limiter.get());
        }
        bool held = false;
        // flush stands left of the || so that it runs for every limiter, even once held is true.
        for (RateLimitedLog* limiter : limiters)
            held = limiter->flush(force) || held;
        return held;
    }
}
