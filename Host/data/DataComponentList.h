// The data components of one data item, frame or set element, in the order they were added. At most one
// component of each dynamic type: adding a second one assigns its content into the first.
// Thread safety: every operation takes the list's small recursive lock, so a worker may look components up
// while the GUI thread adds or replaces them. Pointers handed out stay valid until the component is removed
// or the list is cleared, assigned or destroyed; using the component itself is not synchronised.
// signalChanged is emitted after the lock is released, on the changing thread.
#pragma once

#include "Host/data/DataComponentBase.h"
#include "Stream/core/Signal.h"

#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <string>
#include <vector>

namespace Veltrano
{
    class Data;

    class DataComponentList
    {
    public:
        explicit DataComponentList(Data* owner = nullptr) : m_owner(owner) {}
        // Deep copy; the copy has no owner.
        DataComponentList(const DataComponentList& other);
        // Replaces the content by copies of the other's components (assign()); the owner stays.
        DataComponentList& operator=(const DataComponentList& other);
        ~DataComponentList();

        // Adds a component. When one of the same dynamic type is present (components written in Python are
        // told apart by id()), the new one's content is assigned into it, the new one is discarded and the
        // present one is returned, without a change signal. Otherwise a component that implements
        // DataComponentWithParentInterface is given the list's owner, the component is appended and the change
        // signal emitted. Returns the component in the list; null for a null argument.
        template <typename T>
        T* add(std::unique_ptr<T> component)
        {
            return static_cast<T*>(addImpl(std::unique_ptr<DataComponentBase>(std::move(component))));
        }

        // The first component of T's kind (as add() matches them), else a default-constructed T appended, with
        // the change signal. The look-up and the append are one step under the lock: two threads racing for the
        // same kind get the same component, and neither writes a fresh default over the other's edits.
        template <typename T>
        T& getOrCreate()
        {
            return static_cast<T&>(getOrCreateImpl(typeid(T), [] { return std::make_unique<T>(); }));
        }

        // The first component whose dynamic type is exactly T; null when there is none.
        template <typename T>
        T* get() const
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            for (auto& c : m_components)
                if (const DataComponentBase& component = *c; typeid(component) == typeid(T))
                    return static_cast<T*>(c.get());
            return nullptr;
        }

        // The first component with this id(); null when there is none.
        DataComponentBase* getById(const std::string& id) const;
        // The components, in order, at the time of the call.
        std::vector<DataComponentBase*> components() const;
        // Takes a component out of the list; null when it is not in the list.
        std::unique_ptr<DataComponentBase> remove(const DataComponentBase* component);
        void clear();
        size_t size() const;
        bool empty() const { return size() == 0; }

        // Replaces the content by copies of the other's components. Emits the change signal once.
        void assign(const DataComponentList& other);

        Data* owner() const { return m_owner; }
        void setOwner(Data* owner) { m_owner = owner; }

        SignalImpl<false> signalChanged;

    private:
        DataComponentBase* addImpl(std::unique_ptr<DataComponentBase> component);
        DataComponentBase& getOrCreateImpl(const std::type_info& type,
                                           const std::function<std::unique_ptr<DataComponentBase>()>& create);

        // Recursive: a component's assign may emit signals whose slots look the list up again.
        mutable std::recursive_mutex m_mutex;
        std::vector<std::unique_ptr<DataComponentBase>> m_components;  // guarded by m_mutex
        Data* m_owner;
    };
}
