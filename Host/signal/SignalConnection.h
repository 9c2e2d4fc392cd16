// The handle of one connection between a signal and a slot. Shared by the signal's entry, the receiver (if
// any) and whoever keeps the handle, so it may outlive the signal: once cut it never touches the signal again.
// The connected and blocked flags are atomics. setBlocked takes no signal lock, so a slot may block a
// connection of another thread's signal without waiting for it. disconnect() reads the connected flag and then
// calls the signal: a handle must not be cut on one thread while its signal is being destroyed on another.
#pragma once

#include <atomic>

namespace Veltrano
{
    class SignalBase;
    class SignalReceiver;

    class SignalConnection
    {
    public:
        // Only signals can make one (SignalBase::cookie()), so only signals create connections.
        class private_cookie
        {
            friend class SignalBase;
            private_cookie() = default;
        };

        SignalConnection(private_cookie, const SignalBase& signal, const SignalReceiver* receiver);
        SignalConnection(const SignalConnection&) = delete;
        SignalConnection& operator=(const SignalConnection&) = delete;

        // Cuts the connection through its signal when it is still connected; does nothing otherwise.
        void disconnect();

        // Blocks or unblocks the slot; an emission in progress skips it from its next turn on.
        // Returns the previous state.
        bool setBlocked(bool blocked) { return m_blocked.exchange(blocked); }

        bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
        bool isBlocked() const { return m_blocked.load(std::memory_order_acquire); }
        const SignalBase* signal() const { return m_signal; }
        const SignalReceiver* receiver() const { return m_receiver; }

        // Used by the signal, under its lock: clears the connected flag for good and returns its old value.
        bool markDisconnected(private_cookie) { return m_connected.exchange(false, std::memory_order_acq_rel); }

    private:
        const SignalBase* m_signal;
        const SignalReceiver* m_receiver;
        std::atomic<bool> m_connected{true};
        std::atomic<bool> m_blocked{false};
    };
}
