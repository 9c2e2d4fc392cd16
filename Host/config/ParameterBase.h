// The untyped part of a configuration parameter: name, attributes (label, tooltip, min, max, ...), former
// names still accepted when reading, the type hint written next to the value, the owner it is registered
// with, and the parameter's own change signal. Attributes and names are set while the owner is built and read
// afterwards; only the typed value (Parameter<T>) is meant for use across threads.
#pragma once

#include "Stream/core/Signal.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class Configurable;
    class Properties;

    class ParameterBase
    {
    public:
        // Registers with the owner when one is given; the owner must outlive the parameter or unregister it.
        ParameterBase(std::string name, Configurable* owner);
        virtual ~ParameterBase();
        ParameterBase(const ParameterBase&) = delete;
        ParameterBase& operator=(const ParameterBase&) = delete;

        const std::string& name() const { return m_name; }
        Configurable* owner() const { return m_owner; }

        // The label is the attribute "label".
        std::string label() const;
        void setLabel(const std::string& label) { setAttribute("label", label); }
        void setAttribute(const std::string& name, const std::string& value) { m_attributes[name] = value; }
        std::optional<std::string> attribute(const std::string& name) const;
        const std::map<std::string, std::string>& attributes() const { return m_attributes; }
        void setAttributes(std::map<std::string, std::string> attributes) { m_attributes = std::move(attributes); }

        // Former names, tried in order by configure() when the record lacks the current name.
        void addAlternativeName(const std::string& name) { m_alternativeNames.push_back(name); }
        const std::vector<std::string>& alternativeNames() const { return m_alternativeNames; }

        // Written by configuration() next to the value when not 0 (8: enumeration, 9: string choice).
        int typeHint() const { return m_typeHint; }
        void setTypeHint(int hint) { m_typeHint = hint; }

        // Whether configuration() also writes the default (true).
        bool storeDefault() const { return m_storeDefault; }
        void setStoreDefault(bool store) { m_storeDefault = store; }

        // Reads the value from the record (the name, else the first former name present, with a warning).
        // A record without any of the names leaves the value alone.
        virtual void configure(const Properties& record) = 0;
        // Writes the value (and default), the type hint and the attributes under the name.
        virtual void configuration(Properties& record) const = 0;
        virtual void setToDefault() = 0;
        // Empty when configure() would take this text as the value; else one line naming the parameter and what
        // it takes (its kind, "min" and "max", its choices; never NaN or infinity). See ValueCheck.
        std::optional<std::string> refusal(const std::string& text) const;
        // Copies value, default, attributes, type hint and rule from a parameter of the same type; false for
        // another type.
        virtual bool assignFrom(const ParameterBase& other) = 0;

        // Emitted on the thread that changed the value, after the change, and only on a real change. Values are
        // set from any thread, so the signal is thread-safe: a slot runs with the signal's lock held.
        SignalImpl<true> signalValueChanged;

    protected:
        // Called by the owner when it goes first.
        friend class Configurable;
        void detachOwner() { m_owner = nullptr; }

        // Emits this parameter's change signal, then the owner's.
        void announceChange();
        // The key present in the record: the name, else the first former name (logged), else empty.
        std::optional<std::string> presentKey(const Properties& record) const;
        void writeMetadata(Properties& record) const;
        // The one warning (level 3) of a value set back into the range, or refused: the parameter, the value
        // given, what it takes and the value used.
        void warnSetBack(const std::string& given, const std::string& used) const;

    private:
        std::string m_name;
        Configurable* m_owner;
        std::map<std::string, std::string> m_attributes;
        std::vector<std::string> m_alternativeNames;
        int m_typeHint = 0;
        bool m_storeDefault = true;
    };
}
