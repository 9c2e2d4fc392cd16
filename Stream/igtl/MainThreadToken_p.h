// Work a data device posts from the receiver thread to the GUI thread, where the data model reads the device's
// data. The token is shared with every posted call; the device's destructor invalidates it first, so a call
// still queued then finds no device and does nothing.
#pragma once

#include "Host/thread/MainThread.h"

#include <functional>
#include <memory>
#include <mutex>

namespace Veltrano::IGTL
{
    template <typename Owner>
    class MainThreadToken
    {
    public:
        explicit MainThreadToken(Owner* owner) : m_owner(owner) {}

        // After this no posted call runs; waits for one that is running (on another thread than the GUI's).
        void invalidate()
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_owner = nullptr;
        }

        // Runs `work` with the owner on the GUI thread, in posting order, unless the owner is gone by then.
        static void post(const std::shared_ptr<MainThreadToken>& token, std::function<void(Owner&)> work)
        {
            QtHelpers::runOnMainThread([token, work = std::move(work)] {
                // Recursive: a slot of the owner's signals may post or send again on the GUI thread.
                std::lock_guard<std::recursive_mutex> lock(token->m_mutex);
                if (token->m_owner)
                    work(*token->m_owner);
            });
        }

    private:
        std::recursive_mutex m_mutex;
        Owner* m_owner;
    };
}
