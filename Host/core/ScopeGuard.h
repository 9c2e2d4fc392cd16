// Runs a callable on every exit from a scope, exceptions included. Not copyable or movable: it belongs to
// the scope that declares it.
#pragma once

#include <utility>

namespace Veltrano::Utils
{
    template <typename F>
    class ScopeGuard
    {
    public:
        explicit ScopeGuard(F f) : m_f(std::move(f)) {}
        ~ScopeGuard()
        {
            if (m_active)
                m_f();
        }
        ScopeGuard(const ScopeGuard&) = delete;
        ScopeGuard& operator=(const ScopeGuard&) = delete;

        // The callable will not run.
        void dismiss() { m_active = false; }

    private:
        F m_f;
        bool m_active = true;
    };
}
