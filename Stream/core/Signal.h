// SignalImpl<threadSafe, Args...>: the signal through which every notification of the system travels.
// Emitting calls every live slot synchronously, on the emitting thread, in connection order; each slot gets
// its own copy of every value argument (reference arguments pass through). A thread-safe signal holds its
// recursive mutex for each operation, including the whole emission: slots run with it held, emissions from
// several threads are serialised, and a cut on another thread returns only after a running emission has
// ended. A slot may connect, cut, block or emit its own signal: connects made during an emission wait in a
// pending list until the outermost emission ends, cuts are marked and removed then, and a recursive emission
// is dropped unless the slot cut or blocked its own connection first or allowOneRecursion() was called.
// A slot runs for the owner (LogOwner) that was current where it was connected, whichever thread emits: what a
// listener logs is its own, not the emitter's; a slot connected outside every owner runs in the emitter's.
// Users must not destroy a signal during one of its emissions, must use a non-thread-safe signal from one
// thread at a time, and must not let a slot wait for another thread that needs the same signal.
#pragma once

#include "Host/core/LogOwner.h"
#include "Host/core/ScopeGuard.h"
#include "Host/signal/SignalReceiver.h"
#include "Stream/core/SignalBase.h"

#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace Veltrano
{
    // Debounce state of a signal. Only parameterless signals can defer: while deferring, an emission that is
    // not blocked only records that one is pending; ending the deferral emits once if one is pending.
    // Nothing in the system defers.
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
        // Under the signal's lock. Ending the deferral emits once when an emission was held back meanwhile.
        void setDeferring(bool deferring)
        {
            const Signal& signal = static_cast<const Signal&>(*this);
            typename Signal::Lock lock(signal);
            m_deferring = deferring;
            if (!deferring && m_emissionPending)
            {
                m_emissionPending = false;
                signal.emitSignal();
            }
        }

        bool isEmissionPending() const
        {
            typename Signal::Lock lock(static_cast<const Signal&>(*this));
            return m_emissionPending;
        }

    protected:
        static constexpr bool canDefer = true;
        // Both called by the emission with the signal's lock held.
        bool isDeferring() const { return m_deferring; }
        void markEmissionPending() const { m_emissionPending = true; }

    private:
        mutable bool m_emissionPending = false;
        mutable bool m_deferring = false;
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
        // Recursive because slots run with it held and may connect, cut, block or emit on the same signal.
        mutable std::recursive_mutex m_mutex;
    };

    template <bool threadSafe, typename... Args>
    class SignalImpl : public SignalBase,
                       public SignalDebouncer<SignalImpl<threadSafe, Args...>, Args...>,
                       public SignalMutexProxy<threadSafe>
    {
        using Debouncer = SignalDebouncer<SignalImpl<threadSafe, Args...>, Args...>;
        using MutexProxy = SignalMutexProxy<threadSafe>;
        friend Debouncer;

    public:
        using Slot = std::function<void(Args...)>;
        static constexpr bool isThreadSafe = threadSafe;

        SignalImpl() = default;
        SignalImpl(const SignalImpl&) = delete;
        SignalImpl& operator=(const SignalImpl&) = delete;

        // Cuts every connection (kept handles report not connected, receivers forget them), then frees the
        // lists and the slots, then the mutex. Must not run during an emission of this signal.
        ~SignalImpl() override { disconnectAll(); }

        // Adds a slot for the receiver (may be null). Returns the handle; empty, with nothing connected, when
        // the slot is empty. During an emission the new slot waits until the outermost emission has ended.
        std::shared_ptr<SignalConnection> connect(const SignalReceiver* receiver, Slot slot) const
        {
            if (!slot)
                return {};
            Lock lock(*this);
            auto connection = std::make_shared<SignalConnection>(cookie(), *this, receiver);
            auto& list = m_running ? m_pending : m_connections;
            list.push_back(Entry{connection, std::move(slot), LogOwner::current()});
            if (receiver)
                receiver->addConnection(connection);
            return connection;
        }

        std::shared_ptr<SignalConnection> connect(Slot slot) const { return connect(nullptr, std::move(slot)); }

        // Connects a member function (const or not) of an object derived from SignalReceiver; the object is
        // the receiver. Empty handle, nothing connected, for a null object. The slot calls the function on
        // the object, so the object must cut its connections before it dies (disconnectAll in its destructor).
        template <typename Object, typename Method,
                  typename = std::enable_if_t<std::is_member_function_pointer<Method>::value>>
        std::shared_ptr<SignalConnection> connect(const Object* object, Method method) const
        {
            static_assert(std::is_base_of<SignalReceiver, Object>::value,
                          "the object of a member-function slot must derive from SignalReceiver");
            if (!object)
                return {};
            // Receivers are handed over as read-only, yet their slots change them.
            auto* target = const_cast<Object*>(object);
            return connect(static_cast<const SignalReceiver*>(object),
                           Slot([target, method](Args... args) { (target->*method)(std::forward<Args>(args)...); }));
        }

        // Cuts every connection made for this receiver; a null receiver selects exactly the connections made
        // without one. Returns how many of them were still connected.
        int disconnect(const SignalReceiver* receiver) const
        {
            Lock lock(*this);
            int count = 0;
            for (auto* list : {&m_connections, &m_pending})
                for (const Entry& entry : *list)
                    if (entry.connection->receiver() == receiver)
                        count += cut(*entry.connection);
            if (!m_running)
                cleanConnections();
            return count;
        }

        // Cuts one connection of this signal; false, with nothing locked or changed, for a null connection or
        // one of another signal. The entry, its slot and the slot's captures stay until the next cleanup (the
        // end of the next outermost emission, or the next cut by receiver or disconnectAll while idle).
        bool disconnect(SignalConnection* connection) const override
        {
            if (!connection || connection->signal() != this)
                return false;
            Lock lock(*this);
            return cut(*connection);
        }

        // Cuts every connection; returns how many were still connected.
        int disconnectAll() const
        {
            Lock lock(*this);
            int count = 0;
            for (auto* list : {&m_connections, &m_pending})
                for (const Entry& entry : *list)
                    count += cut(*entry.connection);
            if (!m_running)
                cleanConnections();
            return count;
        }

        // Blocks or unblocks the whole signal. A running emission goes on calling its remaining slots; only
        // emissions started later are affected. Returns the previous state.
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
        // the blocked and deferring checks consumes it, recursive or not. Takes the lock, because the permit
        // is read by emissions on other threads; from a slot of this signal that costs nothing.
        void allowOneRecursion() const
        {
            Lock lock(*this);
            m_recursionPermit = true;
        }

        // Calls every live slot in connection order, unless the signal is blocked, deferring, or this is a
        // recursive emission from one of its own slots without a permit. An exception of a slot ends the
        // emission (later slots are not called) and reaches the caller; the signal stays usable.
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
            emitSignalImpl(std::forward<Args>(args)...);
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
            const void* owner = nullptr;

            void swap(Entry& other) noexcept
            {
                connection.swap(other.connection);
                slot.swap(other.slot);
                std::swap(owner, other.owner);
            }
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

        // Marks the connection cut and tells its receiver, once. Returns whether it was connected.
        bool cut(SignalConnection& connection) const
        {
            const bool wasConnected = connection.markDisconnected(cookie());
            if (wasConnected)
            {
                m_hasCutEntries = true;
                if (connection.receiver())
                    connection.receiver()->removeConnection(&connection);
            }
            return wasConnected;
        }

        // The emission loop, with the lock held. Value arguments arrive as rvalue references to the copies
        // that emitSignal owns; every slot is handed them as lvalues, so it gets a fresh copy of each.
        void emitSignalImpl(Args&&... args) const
        {
            SignalConnection* const saved = m_running;
            Utils::ScopeGuard restore([this, saved] {
                m_running = saved;
                // Tested here so that an emission with nothing to clean up makes no further call.
                if (!saved && (m_hasCutEntries || !m_pending.empty()))
                    cleanConnections();
            });
            // Connects during the walk go to the pending list and cuts are only marked, so the list neither
            // moves nor changes size until the outermost emission ends.
            const Entry* const end = m_connections.data() + m_connections.size();
            for (const Entry* entry = m_connections.data(); entry != end; ++entry)
            {
                // Read just before the turn: what earlier slots of this emission did counts.
                SignalConnection* const connection = entry->connection.get();
                if (!connection->isConnected() || connection->isBlocked())
                    continue;
                m_running = connection;
                LogOwner::Scope owner(entry->owner);
                entry->slot(args...);
            }
        }

        // Appends the pending entries, then removes the cut ones, keeping the order of the others. Only while
        // no emission is in progress.
        void cleanConnections() const
        {
            if (!m_pending.empty())
            {
                m_connections.insert(m_connections.end(), std::make_move_iterator(m_pending.begin()),
                                     std::make_move_iterator(m_pending.end()));
                m_pending.clear();
            }
            // Every cut goes through cut(), so without one since the last cleanup there is nothing to remove,
            // and the end of an emission costs no second walk over the list.
            if (!m_hasCutEntries)
                return;
            m_hasCutEntries = false;
            const auto alive = [](const Entry& entry) { return entry.connection->isConnected(); };
            auto kept = m_connections.begin();
            while (kept != m_connections.end() && alive(*kept))
                ++kept;
            if (kept == m_connections.end())
                return;
            // Swapping moves the survivors forward in order without destroying anything yet.
            for (auto it = std::next(kept); it != m_connections.end(); ++it)
                if (alive(*it))
                    (kept++)->swap(*it);
            // Destroying a slot runs the destructors of its captures, which may use this signal again (cut by
            // receiver, connect, even emit). They run only after the list is whole again.
            std::vector<Entry> removed(std::make_move_iterator(kept), std::make_move_iterator(m_connections.end()));
            m_connections.erase(kept, m_connections.end());
        }

        // Guarded by the mutex in the thread-safe form (a recursive mutex, hence no annotations).
        mutable std::vector<Entry> m_connections;
        mutable std::vector<Entry> m_pending;
        // The connection whose slot is being called: set during an emission whenever user code can run, null
        // when idle. Nested emissions save and restore it.
        mutable SignalConnection* m_running = nullptr;
        mutable bool m_blocked = false;
        mutable bool m_recursionPermit = false;
        // Set by every cut, cleared by the cleanup that removes the cut entries.
        mutable bool m_hasCutEntries = false;
    };
}
