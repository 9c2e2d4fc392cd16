// SignalImpl<threadSafe, Args...>: the signal through which every notification of the system travels.
// Emitting calls every live slot synchronously, on the emitting thread, in connection order; each slot gets
// its own copy of every value argument. A thread-safe signal holds its recursive mutex for each operation,
// including the whole emission: slots run with it held, emissions from several threads are serialised, and a
// disconnect on another thread returns only after a running emission has ended. A slot may connect, cut, block
// or emit its own signal: connects made during an emission wait in a pending list until the outermost
// emission ends, cuts are marked and removed then, and a recursive emission is dropped unless the slot cut or
// blocked its own connection first or allowOneRecursion() was called.
// Users must not destroy a signal during one of its emissions, must use a non-thread-safe signal from one
// thread at a time, and must not let a slot wait for another thread that needs the same signal.
#pragma once

#include "Host/core/ScopeGuard.h"
#include "Host/signal/SignalReceiver.h"
#include "Stream/core/SignalBase.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace Veltrano
{
    // Debounce state of a signal. Only parameterless signals can defer: while deferring, an emission that is
    // not blocked only records that one is pending; ending the deferral emits once if one is pending.
    // Nothing in the system defers; setDeferring is called from the thread that owns the signal.
    template <typename Signal, typename... Args>
    class SignalDebouncer
    {
    protected:
        static constexpr bool canDefer = false;
        bool isDeferring() const { return false; }
        void markEmissionPending() const {}
    };

    template <typename Signal>
    class SignalDebouncer<Signal>
    {
    public:
        void setDeferring(bool deferring)
        {
            m_deferring = deferring;
            if (!deferring && m_emissionPending)
            {
                m_emissionPending = false;
                static_cast<Signal*>(this)->emitSignal();
            }
        }
        bool isEmissionPending() const { return m_emissionPending; }

    protected:
        static constexpr bool canDefer = true;
        bool isDeferring() const { return m_deferring; }
        void markEmissionPending() const { m_emissionPending = true; }

    private:
        mutable bool m_emissionPending = false;
        bool m_deferring = false;
    };

    // The lock of a signal: a recursive mutex for the thread-safe form, nothing for the other.
    template <bool threadSafe>
    class SignalMutexProxy
    {
    protected:
        void lock() const {}
        void unlock() const {}
    };

    template <>
    class SignalMutexProxy<true>
    {
    protected:
        void lock() const { m_mutex.lock(); }
        void unlock() const { m_mutex.unlock(); }

    private:
        mutable std::recursive_mutex m_mutex;
    };

    template <bool threadSafe, typename... Args>
    class SignalImpl : public SignalBase,
                       public SignalDebouncer<SignalImpl<threadSafe, Args...>, Args...>,
                       public SignalMutexProxy<threadSafe>
    {
        using Debouncer = SignalDebouncer<SignalImpl<threadSafe, Args...>, Args...>;
        using MutexProxy = SignalMutexProxy<threadSafe>;

    public:
        using Slot = std::function<void(Args...)>;
        static constexpr bool isThreadSafe = threadSafe;

        SignalImpl() = default;
        SignalImpl(const SignalImpl&) = delete;
        SignalImpl& operator=(const SignalImpl&) = delete;

        ~SignalImpl() override
        {
            disconnectAll();
            // The lists, and with them the signal's shares of the connections and the slots, go next.
        }

        // Adds a slot for the receiver (may be null). Returns the handle; empty when the slot is empty.
        std::shared_ptr<SignalConnection> connect(const SignalReceiver* receiver, Slot slot) const
        {
            if (!slot)
                return {};
            Lock lock(*this);
            auto connection = std::make_shared<SignalConnection>(cookie(), *this, receiver);
            auto& list = m_running ? m_pending : m_connections;
            list.push_back(Entry{connection, std::move(slot)});
            if (receiver)
                receiver->addConnection(connection);
            return connection;
        }

        std::shared_ptr<SignalConnection> connect(Slot slot) const { return connect(nullptr, std::move(slot)); }

        // Connects a member function of a receiver; the object is the receiver. Empty handle for a null object.
        template <typename Object, typename Class, typename... Params>
        std::shared_ptr<SignalConnection> connect(Object* object, void (Class::*function)(Params...)) const
        {
            static_assert(std::is_base_of<SignalReceiver, Class>::value || std::is_base_of<SignalReceiver, Object>::value,
                          "the object of a member-function slot must be a SignalReceiver");
            if (!object)
                return {};
            auto* target = const_cast<std::remove_const_t<Object>*>(object);
            return connect(static_cast<const SignalReceiver*>(object),
                           Slot([target, function](Args... args) { (target->*function)(std::move(args)...); }));
        }

        template <typename Object, typename Class, typename... Params>
        std::shared_ptr<SignalConnection> connect(Object* object, void (Class::*function)(Params...) const) const
        {
            if (!object)
                return {};
            return connect(static_cast<const SignalReceiver*>(object),
                           Slot([object, function](Args... args) { (object->*function)(std::move(args)...); }));
        }

        // Cuts every connection made for this receiver; a null receiver selects the connections made without
        // one. Returns how many of them were still connected.
        int disconnect(const SignalReceiver* receiver) const
        {
            Lock lock(*this);
            int count = 0;
            for (auto* list : {&m_connections, &m_pending})
                for (auto& entry : *list)
                    if (entry.connection->receiver() == receiver)
                        count += cut(*entry.connection);
            if (!m_running)
                cleanConnections();
            return count;
        }

        bool disconnect(SignalConnection* connection) const override
        {
            if (!connection || connection->signal() != this)
                return false;
            Lock lock(*this);
            // The entry stays (never called again) until the next cleanup.
            return cut(*connection);
        }

        // Cuts every connection; returns how many were still connected.
        int disconnectAll() const
        {
            Lock lock(*this);
            int count = 0;
            for (auto* list : {&m_connections, &m_pending})
                for (auto& entry : *list)
                    count += cut(*entry.connection);
            if (!m_running)
                cleanConnections();
            return count;
        }

        bool setBlocked(bool blocked) override
        {
            Lock lock(*this);
            const bool previous = m_blocked;
            m_blocked = blocked;
            return previous;
        }

        bool isBlocked() const
        {
            Lock lock(*this);
            return m_blocked;
        }

        // Lets one emission through that would otherwise be dropped as recursive. Any emission that passes
        // the blocked and deferring checks consumes it, recursive or not.
        void allowOneRecursion() const
        {
            Lock lock(*this);
            m_recursionPermit = true;
        }

        void emitSignal(Args... args) const
        {
            Lock lock(*this);
            if (m_blocked)
                return;
            if constexpr (Debouncer::canDefer)
            {
                if (this->isDeferring())
                {
                    this->markEmissionPending();
                    return;
                }
            }
            if (m_running && m_running->isConnected() && !m_running->isBlocked() && !m_recursionPermit)
                return;
            m_recursionPermit = false;
            emitSignalImpl(std::move(args)...);
        }

        // The number of entries in the connection and pending lists, cut ones not yet cleaned up included.
        size_t numEntries() const
        {
            Lock lock(*this);
            return m_connections.size() + m_pending.size();
        }

    private:
        struct Entry
        {
            std::shared_ptr<SignalConnection> connection;
            Slot slot;
        };

        class Lock
        {
        public:
            explicit Lock(const SignalImpl& signal) : m_signal(signal) { m_signal.MutexProxy::lock(); }
            ~Lock() { m_signal.MutexProxy::unlock(); }
            Lock(const Lock&) = delete;
            Lock& operator=(const Lock&) = delete;

        private:
            const SignalImpl& m_signal;
        };

        // Marks the connection cut and tells its receiver once. Returns whether it was connected.
        bool cut(SignalConnection& connection) const
        {
            const bool wasConnected = connection.markDisconnected(cookie());
            if (wasConnected && connection.receiver())
                connection.receiver()->removeConnection(&connection);
            return wasConnected;
        }

        void emitSignalImpl(Args... args) const
        {
            SignalConnection* const saved = m_running;
            Utils::ScopeGuard restore([this, saved] {
                m_running = saved;
                if (!saved)
                    cleanConnections();
            });
            // Connects during the walk go to the pending list and cuts are only marked, so the list neither
            // moves nor changes size until the outermost emission ends.
            const size_t count = m_connections.size();
            for (size_t i = 0; i < count; ++i)
            {
                const Entry& entry = m_connections[i];
                if (!entry.connection->isConnected() || entry.connection->isBlocked())
                    continue;
                m_running = entry.connection.get();
                // Passing the lvalues makes every value parameter of the slot a fresh copy.
                entry.slot(args...);
            }
        }

        void cleanConnections() const
        {
            if (!m_pending.empty())
            {
                m_connections.insert(m_connections.end(), std::make_move_iterator(m_pending.begin()),
                                     std::make_move_iterator(m_pending.end()));
                m_pending.clear();
            }
            auto dead = [](const Entry& e) { return !e.connection->isConnected(); };
            m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(), dead),
                                m_connections.end());
        }

        mutable std::vector<Entry> m_connections;
        mutable std::vector<Entry> m_pending;
        mutable SignalConnection* m_running = nullptr;
        bool m_blocked = false;
        mutable bool m_recursionPermit = false;
    };
}
