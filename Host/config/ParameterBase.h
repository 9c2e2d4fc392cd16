// The untyped part of a configuration parameter: name, attributes (label, tooltip, ...), former names still
// accepted when reading, the owner it is registered with, and the parameter's own change signal. A parameter's
// rule (range, choices and their labels, the rule against an empty value, the scale and decimals a control shows
// it at) is held typed by Parameter<T> and the scale and decimals here; it becomes text attributes only where the
// parameter writes its record, so that the text can never say another rule than the one kept: setAttribute()
// refuses the keys the rule owns. Attributes and names are set while the owner is built and read afterwards; only
// the typed value (Parameter<T>) is meant for use across threads.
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
        // Sets an attribute that is no part of the rule; false, and nothing set, for a key the rule owns
        // (isRuleAttribute: the rule is given typed, by setRange(), setChoices(), setNotEmpty(), setShown()).
        bool setAttribute(const std::string& name, const std::string& value);
        // The attributes as the record gets them: those set, and the rule's.
        std::optional<std::string> attribute(const std::string& name) const;
        std::map<std::string, std::string> attributes() const;
        // The attribute keys a parameter's rule writes: "min", "max", "values", "keys", "notEmpty", "scale",
        // "decimals".
        static bool isRuleAttribute(const std::string& name);

        // How a control shows the value: `scale` times larger (a fraction as per cent: 100) and with `decimals`
        // decimals (-1: as many as the value needs). Part of the rule, written as the attributes "scale" (when not
        // 1) and "decimals" (when given); controls bound to the parameter take both from there.
        void setShown(double scale, int decimals = -1);
        double scale() const { return m_scale; }
        int decimals() const { return m_decimals; }

        // Former names, tried in order by configure() when the record lacks the current name.
        void addAlternativeName(const std::string& name) { m_alternativeNames.push_back(name); }
        const std::vector<std::string>& alternativeNames() const { return m_alternativeNames; }

        // Written by configuration() next to the value when not ParamType::NoHint: the kind of choices the
        // parameter holds (setChoices()).
        int typeHint() const { return m_typeHint; }
        // Any other hint (a path's, say); false, and nothing set, for the choices' hints, which setChoices() gives.
        bool setTypeHint(int hint);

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
        // The rule's attributes of the typed part (range, choices, empty value), added to `out`.
        virtual void writeRule(std::map<std::string, std::string>& out) const = 0;
        void setChoiceTypeHint(int hint) { m_typeHint = hint; }
        // Copies the attributes, type hint, scale and decimals of another parameter.
        void assignMetadata(const ParameterBase& other);
        // The one warning (level 3) of a value set back into the range, or refused: the parameter, the value
        // given, what it takes and the value used.
        void warnSetBack(const std::string& given, const std::string& used) const;

    private:
        std::string m_name;
        Configurable* m_owner;
        std::map<std::string, std::string> m_attributes;
        std::vector<std::string> m_alternativeNames;
        int m_typeHint = 0;
        double m_scale = 1.0;
        int m_decimals = -1;
        bool m_storeDefault = true;
    };
}
