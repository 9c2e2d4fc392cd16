// Blocks a whole signal or one connection for the lifetime of the blocker and restores the previous state
// afterwards. Blocking a connection takes no signal lock.
#pragma once

namespace Veltrano
{
    class SignalBase;
    class SignalConnection;

    class SignalBlocker
    {
    public:
        explicit SignalBlocker(SignalBase& signal);
        explicit SignalBlocker(SignalConnection& connection);
        ~SignalBlocker();
        SignalBlocker(const SignalBlocker&) = delete;
        SignalBlocker& operator=(const SignalBlocker&) = delete;

    private:
        SignalBase* m_signal = nullptr;
        SignalConnection* m_connection = nullptr;
        bool m_previous;
    };
}
