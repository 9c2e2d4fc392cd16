// DataComponentList: the type-matching add and the deep copies.
#include "Host/data/DataComponentList.h"

#include "Host/data/DataComponentWithParentInterface.h"

#include <algorithm>
#include <typeinfo>

namespace Veltrano
{
    namespace
    {
        // Decides whether addImpl() merges a component into a present one or appends it. Two
        // Python components with the ids "a" and "b" both stay in the list, while a second "a" is
        // merged into the first.
        bool sameKind(const DataComponentBase& present, const DataComponentBase& added)
        {
            // Python components share one C++ type; their id tells them apart.
            if (std::string(typeid(added).name()).find("PyDataComponent") != std::string::npos)
                return present.id() == added.id();
            // The names are compared as well because two libraries may each hold their own type
            // information for one class.
            return typeid(present) == typeid(added) ||
                   std::string(typeid(present).name()) == std::string(typeid(added).name());
        }
    }

    // The other list stays locked while its components are cloned, so none can be removed
    // half-way. Signal connections are not copied, and the new list has no owner until setOwner()
    // is called, as Data's copy constructor does.
    DataComponentList::DataComponentList(const DataComponentList& other) : m_owner(nullptr)
    {
        std::lock_guard<std::recursive_mutex> lock(other.m_mutex);
        m_components.reserve(other.m_components.size());
        for (const auto& c : other.m_components)
            m_components.push_back(c->clone());
    }

    DataComponentList& DataComponentList::operator=(const DataComponentList& other)
    {
        assign(other);
        return *this;
    }

    DataComponentList::~DataComponentList() = default;

    // Takes ownership in every case. After a merge the passed component is destroyed, so callers
    // must go on with the returned pointer and not with one they kept.
    DataComponentBase* DataComponentList::addImpl(std::unique_ptr<DataComponentBase> component)
    {
        if (!component)
            return nullptr;
        DataComponentBase* result = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            for (auto& c : m_components)
            {
                if (sameKind(*c, *component))
                {
                    // Runs under the lock, so other threads cannot look components up in this list
                    // until the content is copied.
                    c->assign(*component);
                    return c.get();
                }
            }
            // The parent is set before the component enters the list, so a look-up from another
            // thread never finds it without one.
            if (auto* withParent = dynamic_cast<DataComponentWithParentInterface*>(component.get()))
                withParent->setParent(m_owner);
            m_components.push_back(std::move(component));
            // Points to the component itself, not to the vector's slot, so it stays valid when the
            // vector grows.
            result = m_components.back().get();
        }
        signalChanged.emitSignal();
        return result;
    }

    // Unlike add(), this leaves the content of a present component untouched.
    DataComponentBase& DataComponentList::getOrCreateImpl(
        const std::type_info& type, const std::function<std::unique_ptr<DataComponentBase>()>& create)
    {
        DataComponentBase* result = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            for (auto& c : m_components)
            {
                const DataComponentBase& present = *c;
                // The same kind as add() would match: the exact type, or one of the same name from another
                // library's copy of the type information.
                if (typeid(present) == type || std::string(typeid(present).name()) == type.name())
                    return *c;
            }
            // Called only when nothing matched, and with the lock held. It must return a
            // component, since the result is dereferenced below.
            std::unique_ptr<DataComponentBase> created = create();
            if (auto* withParent = dynamic_cast<DataComponentWithParentInterface*>(created.get()))
                withParent->setParent(m_owner);
            m_components.push_back(std::move(created));
            result = m_components.back().get();
        }
        signalChanged.emitSignal();
        return *result;
    }

    DataComponentBase* DataComponentList::getById(const std::string& id) const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Ids need not be unique in the list; the one added first wins.
        for (const auto& c : m_components)
            if (c->id() == id)
                return c.get();
        return nullptr;
    }

    // Returns a snapshot of plain pointers, so a caller can loop over it without the lock while
    // the list changes. Ownership stays with the list.
    std::vector<DataComponentBase*> DataComponentList::components() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        std::vector<DataComponentBase*> out;
        out.reserve(m_components.size());
        for (const auto& c : m_components)
            out.push_back(c.get());
        return out;
    }

    std::unique_ptr<DataComponentBase> DataComponentList::remove(const DataComponentBase* component)
    {
        std::unique_ptr<DataComponentBase> taken;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            // The argument serves only as an address to compare and is never dereferenced. Null or
            // a pointer from another list finds nothing and emits no signal.
            auto it = std::find_if(m_components.begin(), m_components.end(),
                                   [component](const auto& c) { return c.get() == component; });
            if (it == m_components.end())
                return nullptr;
            // Moved out first, since erasing the slot would otherwise destroy the component.
            taken = std::move(*it);
            m_components.erase(it);
        }
        signalChanged.emitSignal();
        return taken;
    }

    void DataComponentList::clear()
    {
        // Declared outside the locked block, so the old components are destroyed after the lock is
        // released and after the slots have run. An already empty list emits nothing.
        std::vector<std::unique_ptr<DataComponentBase>> old;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_components.empty())
                return;
            old.swap(m_components);
        }
        signalChanged.emitSignal();
    }

    size_t DataComponentList::size() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_components.size();
    }

    void DataComponentList::assign(const DataComponentList& other)
    {
        // Self-assignment would replace each component by its clone and so invalidate the pointers
        // handed out.
        if (&other == this)
            return;
        // The clones are collected before this list is touched, so an exception from clone()
        // leaves it as it was. The two locks are taken one after the other, never together:
        // a.assign(b) and b.assign(a) on two threads cannot block each other.
        std::vector<std::unique_ptr<DataComponentBase>> copies;
        {
            std::lock_guard<std::recursive_mutex> lock(other.m_mutex);
            copies.reserve(other.m_components.size());
            for (const auto& c : other.m_components)
                copies.push_back(c->clone());
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_components.swap(copies);
        }
        // The old components (now in `copies`) go after the lock is released.
        signalChanged.emitSignal();
    }
}
