// LogOwner: which object a line logged on this thread belongs to, so that what an algorithm, a stream or a writer
// logs is told apart from what another object of its class logs. An owner is an object's identity (its address,
// the most derived object's for a polymorphic one); a thread's owner is that of its innermost Scope, or none. The
// log hands it with every line to its observers (Log::Record::owner), which map owners to what they judge.
//
// An object made while its thread has an owner keeps that owner (it takes current() in its constructor): a stream or
// a writer an algorithm makes logs as the algorithm, and so do the threads it starts and the calls it takes on
// another object's thread, each in a Scope of the kept owner. A thread started as a StoppableThread starts in the
// owner of the thread that started it. No registry: an owner is a plain value, so an object that is gone leaves
// nothing behind.
#pragma once

#include <type_traits>

namespace Veltrano
{
    class LogOwner
    {
    public:
        // The owner of what this thread logs now: the innermost Scope's; null outside every Scope.
        static const void* current();

        // The identity of an object as an owner: the address of the most derived object for a polymorphic type
        // (valid once its constructors have run), so that any base's pointer names the same owner.
        template <typename T>
        static const void* identity(const T* object)
        {
            if constexpr (std::is_polymorphic_v<T>)
                return object ? dynamic_cast<const void*>(object) : nullptr;
            else
                return object;
        }

        // While alive, what this thread logs belongs to `owner`. Nested: the innermost; a null owner keeps the
        // one around it. Destroyed on the thread that made it, in reverse order.
        class Scope
        {
        public:
            explicit Scope(const void* owner);
            ~Scope();
            Scope(const Scope&) = delete;
            Scope& operator=(const Scope&) = delete;

        private:
            const void* m_outer;
        };
    };
} // namespace Veltrano
