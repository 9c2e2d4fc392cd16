// ParameterBase: registration, metadata and the former-name fallback of configure().
#include "Host/config/ParameterBase.h"

#include "Host/config/Configurable.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"

#include <cmath>

namespace Veltrano
{
    // Registration runs while only the base part exists: the name is set, but the derived class
    // and its virtual methods are not there yet, so the owner can keep the pointer at this point
    // but not ask it for a value or a rule.
    ParameterBase::ParameterBase(std::string name, Configurable* owner) : m_name(std::move(name)), m_owner(owner)
    {
        if (m_owner)
            m_owner->registerParameter(this);
    }

    ParameterBase::~ParameterBase()
    {
        // An owner that goes first empties m_owner through detachOwner(); without that this call
        // would reach an object already gone.
        if (m_owner)
            m_owner->unregisterParameter(this);
    }

    std::string ParameterBase::label() const
    {
        auto it = m_attributes.find("label");
        return it == m_attributes.end() ? std::string() : it->second;
    }

    bool ParameterBase::isRuleAttribute(const std::string& name)
    {
        for (const char* owned : {"min", "max", "values", "keys", ValueCheck::kNotEmpty, "scale", "decimals"})
            if (name == owned)
                return true;
        return false;
    }

    bool ParameterBase::setAttribute(const std::string& name, const std::string& value)
    {
        if (isRuleAttribute(name))
        {
            VELTRANO_LOG(2, "Core.Parameter",
                         "'" << m_name << "': the attribute \"" << name
                             << "\" is part of the parameter's rule and is given by it, not set");
            return false;
        }
        m_attributes[name] = value;
        return true;
    }

    std::map<std::string, std::string> ParameterBase::attributes() const
    {
        std::map<std::string, std::string> out = m_attributes;
        // The rule is written over a copy of the set attributes, so m_attributes itself stays free
        // of rule keys.
        writeRule(out);
        if (m_scale != 1.0)
            out["scale"] = ValueCheck::numberText(m_scale);
        // Zero decimals is a real setting and is written; only a negative count leaves the key
        // out.
        if (m_decimals >= 0)
            out["decimals"] = std::to_string(m_decimals);
        return out;
    }

    std::optional<std::string> ParameterBase::attribute(const std::string& name) const
    {
        const std::map<std::string, std::string> all = attributes();
        auto it = all.find(name);
        if (it == all.end())
            return std::nullopt;
        return it->second;
    }

    bool ParameterBase::setTypeHint(int hint)
    {
        if (hint == ParamType::Enumeration || hint == ParamType::TextChoice)
            return false;
        m_typeHint = hint;
        return true;
    }

    void ParameterBase::setShown(double scale, int decimals)
    {
        // A scale of 0, NaN or infinity falls back to 1, that is unscaled; a negative scale is
        // kept.
        m_scale = std::isfinite(scale) && scale != 0.0 ? scale : 1.0;
        m_decimals = decimals >= 0 ? decimals : -1;
    }

    // The name, the owner, the former names and the store-default flag stay this parameter's own.
    void ParameterBase::assignMetadata(const ParameterBase& other)
    {
        m_attributes = other.m_attributes;
        m_typeHint = other.m_typeHint;
        m_scale = other.m_scale;
        m_decimals = other.m_decimals;
    }

    std::optional<std::string> ParameterBase::refusal(const std::string& text) const
    {
        // The check reads the same record that configuration() writes, so a text is judged by the
        // rule the parameter holds now.
        Properties schema;
        configuration(schema);
        return ValueCheck::refusal(schema, m_name, Properties::Value(text));
    }

    void ParameterBase::warnSetBack(const std::string& given, const std::string& used) const
    {
        Properties schema;
        configuration(schema);
        VELTRANO_LOG(3, "Core.Parameter", ValueCheck::setBackLine(schema, m_name, given, used));
    }

    void ParameterBase::announceChange()
    {
        signalValueChanged.emitSignal();
        if (m_owner)
            m_owner->signalParametersChanged.emitSignal();
    }

    std::optional<std::string> ParameterBase::presentKey(const Properties& record) const
    {
        // The current name wins, without a warning, even when the record also holds a former one.
        if (record.hasParam(m_name))
            return m_name;
        for (const auto& old : m_alternativeNames)
        {
            if (record.hasParam(old))
            {
                VELTRANO_LOG(3, "Core.Parameter",
                             "Using deprecated parameter name '" << old << "'. Please use: '" << m_name
                                                                 << "' instead.");
                return old;
            }
        }
        return std::nullopt;
    }

    void ParameterBase::writeMetadata(Properties& record) const
    {
        // The value's entry must already be in the record: setParamType() does nothing for a key
        // without an entry, so the hint would be lost.
        if (m_typeHint != ParamType::NoHint)
            record.setParamType(m_name, m_typeHint);
        const std::map<std::string, std::string> all = attributes();
        if (!all.empty())
            record.setParamAttributes(m_name, all);
    }
}
