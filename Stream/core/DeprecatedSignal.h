// An adapter that presents a signal with an older slot argument on top of a newer signal, e.g. a read-only
// StreamData reference over the stream's shared-pointer data signal. It holds no connections of its own:
// disconnect and setBlocked act on the new signal under that signal's lock, and destroying the adapter ends
// every connection of the new signal (the adapter is declared right after it, so it is destroyed first).
#pragma once

#include "Stream/core/Signal.h"

#include <functional>
#include <memory>
#include <tuple>

namespace Veltrano
{
    template <typename NewSignal, typename... OldArgs>
    class DeprecatedSignal;

    template <bool threadSafe, typename... NewArgs, typename... OldArgs>
    class DeprecatedSignal<SignalImpl<threadSafe, NewArgs...>, OldArgs...> : public SignalBase
    {
    public:
        using NewSignal = SignalImpl<threadSafe, NewArgs...>;
        using NewTuple = std::tuple<NewArgs...>;
        using OldTuple = std::tuple<OldArgs...>;
        // Old argument in, new argument tuple out; the result must be something a receiver may keep.
        using ToNew = std::function<NewTuple(OldArgs...)>;
        // New argument tuple in, old argument tuple out; may refer into the new arguments.
        using ToOld = std::function<OldTuple(const NewTuple&)>;

        DeprecatedSignal(NewSignal& newSignal, ToNew toNew, ToOld toOld)
            : m_newSignal(&newSignal)
            , m_toNew(std::move(toNew))
            , m_toOld(std::move(toOld))
        {
        }
        DeprecatedSignal(const DeprecatedSignal&) = delete;
        DeprecatedSignal& operator=(const DeprecatedSignal&) = delete;

        // Ends every connection of the new signal, not only those made through the adapter.
        ~DeprecatedSignal() override { m_newSignal->disconnectAll(); }

        // False for a null connection or one that is not of the new signal; otherwise the new signal's own
        // disconnect by connection, under its lock.
        bool disconnect(SignalConnection* connection) const override
        {
            if (!connection || connection->signal() != m_newSignal)
                return false;
            return m_newSignal->disconnect(connection);
        }

        // Blocks or unblocks the new signal, under its lock; returns its previous state.
        bool setBlocked(bool blocked) override { return m_newSignal->setBlocked(blocked); }

        // Connects an old-style slot to the new signal; it receives the converted arguments, valid during the
        // call. The connection is one of the new signal: it ends with the new signal or with this adapter.
        std::shared_ptr<SignalConnection> connect(const SignalReceiver* receiver, std::function<void(OldArgs...)> slot) const
        {
            if (!slot)
                return {};
            return m_newSignal->connect(receiver, [toOld = m_toOld, slot = std::move(slot)](NewArgs... args) {
                const NewTuple newArgs(std::forward<NewArgs>(args)...);
                std::apply(slot, toOld(newArgs));
            });
        }

        // Emits old-style arguments on the new signal, converted to the new form.
        void emitSignal(OldArgs... args) const
        {
            std::apply([this](auto&&... newArgs) { m_newSignal->emitSignal(std::forward<decltype(newArgs)>(newArgs)...); },
                       m_toNew(std::forward<OldArgs>(args)...));
        }

        const ToNew& toNew() const { return m_toNew; }
        const ToOld& toOld() const { return m_toOld; }

    private:
        NewSignal* m_newSignal;
        ToNew m_toNew;
        ToOld m_toOld;
    };
}
