// Configurable: the parameter registry and the record round trip in registration order.
#include "Host/config/Configurable.h"

#include "Host/config/ParameterBase.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"

#include <algorithm>

namespace Veltrano
{
    // Holds non-owning pointers to parameters and passes each record operation to them in list
    // order. configuration() supplies the raw material for the rest: declaration() extends its
    // output into a schema, declarationFor() hands that schema on, and refusal() and
    // withoutRefusedValues() have ValueCheck judge a record against it. These steps are virtual
    // calls, so what a subclass adds in its overrides is reset, declared and checked too.
    Configurable::~Configurable()
    {
        // Parameters that outlive their owner (members declared in a base) must not call back into it.
        for (auto* p : m_parameters)
            p->detachOwner();
    }

    // Matches by name, not position. A parameter the other object lacks keeps its value, and the
    // list itself and the signal's connections are not copied.
    Configurable& Configurable::operator=(const Configurable& other)
    {
        if (this == &other)
            return *this;
        for (auto* p : m_parameters)
            if (auto* o = other.parameter(p->name()))
                p->assignFrom(*o);
        return *this;
    }

    void Configurable::configure(const Properties* record)
    {
        if (!record)
            return;
        for (auto* p : m_parameters)
            p->configure(*record);
    }

    void Configurable::configuration(Properties* record) const
    {
        if (!record)
            return;
        for (auto* p : m_parameters)
            p->configuration(*record);
    }

    void Configurable::configureDefaults()
    {
        for (auto* p : m_parameters)
            p->setToDefault();
        // Settings that are not registered parameters: what configuration() declares a default for is
        // configured to it; keys without a default stay as they are.
        Properties current;
        // Runs after the reset above, through the virtual call, so keys written by a subclass's
        // override are seen as well.
        configuration(&current);
        Properties defaults;
        for (const std::string& key : current.params())
            if (std::optional<Properties::Value> value = current.defaultValue(key))
                defaults.setEntry(key, *value, value);
        if (!defaults.params().empty())
            configure(&defaults);
    }

    void Configurable::declaration(Properties* schema) const
    {
        if (!schema)
            return;
        configuration(schema);
        for (const ParameterBase* p : m_parameters)
        {
            const Properties::Value* value = schema->value(p->name());
            if (!value)
                continue;
            // A file written before a rename still uses the former name, so that name gets the
            // same value, type and attributes and passes the same checks.
            for (const std::string& old : p->alternativeNames())
            {
                // A key already declared wins: if "b" was once called "a" and a new "a" exists,
                // "a" keeps its own limits.
                if (schema->hasParam(old))
                    continue;
                schema->setEntry(old, *value);
                schema->setParamType(old, schema->paramType(p->name()));
                schema->setParamAttributes(old, schema->paramAttributes(p->name()));
            }
        }
    }

    void Configurable::declarationFor(const Properties&, Properties* schema) const
    {
        declaration(schema);
    }

    // Only judges: the record is const and nothing is applied to the object.
    std::optional<std::string> Configurable::refusal(const Properties& record) const
    {
        Properties schema;
        declarationFor(record, &schema);
        const std::vector<ValueCheck::Refusal> refused = ValueCheck::check(schema, record);
        if (refused.empty())
            return std::nullopt;
        return refused.front().line;
    }

    Properties Configurable::withoutRefusedValues(const Properties& record, const char* category) const
    {
        Properties schema;
        declarationFor(record, &schema);
        return ValueCheck::takenValues(schema, record, category);
    }

    void Configurable::registerParameter(ParameterBase* parameter)
    {
        // A second entry would make each pass handle the parameter twice.
        if (parameter && std::find(m_parameters.begin(), m_parameters.end(), parameter) == m_parameters.end())
            m_parameters.push_back(parameter);
    }

    void Configurable::unregisterParameter(ParameterBase* parameter)
    {
        // Keeps the order of the others; a pointer that is not in the list changes nothing.
        m_parameters.erase(std::remove(m_parameters.begin(), m_parameters.end(), parameter), m_parameters.end());
    }

    // Linear search; if two parameters share a name, the one registered first is returned.
    ParameterBase* Configurable::parameter(const std::string& name) const
    {
        for (auto* p : m_parameters)
            if (p->name() == name)
                return p;
        return nullptr;
    }
}
