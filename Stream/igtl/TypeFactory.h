// The process-wide registry that turns a message type name read from a header into a new message object of
// the registered OpenIGTLink class. Filled once by its constructor and only read afterwards, so every
// connection's receiver thread may use it at once without a lock. Includes OpenIGTLink headers: include it
// only where the library is used.
#pragma once

#include <igtlMessageBase.h>

#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Veltrano::IGTL
{
    class TypeFactory
    {
    public:
        using Creator = std::function<igtl::MessageBase::Pointer()>;

        // Built on first use, from any thread.
        static TypeFactory& getInstance();

        // The creator registered under the type name; null for a type that is not registered.
        const Creator* creator(const std::string& typeName) const;
        // A new message of the registered class; a null pointer for an unregistered type.
        igtl::MessageBase::Pointer create(const std::string& typeName) const;
        // The registered names, in registration order.
        std::vector<std::string> supportedIgtlTypes() const;

        // Registers a creator that makes each message through the class's own New (which consults the
        // library's object factory). A name registered before keeps its first creator and is logged. Only the
        // constructor registers new names: afterwards the factory is read without a lock.
        template <typename T, bool ThroughNew>
        void registerIgtlType(const std::string& typeName)
        {
            static_assert(ThroughNew, "messages are created through their class's New only");
            static_assert(std::is_base_of<igtl::MessageBase, T>::value, "not an OpenIGTLink message class");
            addCreator(typeName, [] { return igtl::MessageBase::Pointer(T::New().GetPointer()); });
        }

    private:
        TypeFactory();

        void addCreator(const std::string& typeName, Creator creator);

        std::unordered_map<std::string, Creator> m_creators;
        std::vector<std::string> m_typeNames;
    };
}
