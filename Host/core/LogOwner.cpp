/*
 * Keeps a per-thread owner pointer that nested scopes set and put back.
 */
#include "Host/core/LogOwner.h"

namespace Veltrano
{
    namespace
    {
        thread_local const void* currentOwner = nullptr;
    }

    const void* LogOwner::current()
    {
        return currentOwner;
    }

    LogOwner::Scope::Scope(const void* owner) : m_outer(currentOwner)
    {
        if (owner)
            currentOwner = owner;
    }

    LogOwner::Scope::~Scope()
    {
        // Harmless after a null owner, which left the value unchanged.
        currentOwner = m_outer;
    }
} // namespace Veltrano
