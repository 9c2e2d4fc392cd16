// ParameterBase: registration, metadata and the former-name fallback of configure().
#include "Host/config/ParameterBase.h"

#include "Host/config/Configurable.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"

namespace Veltrano
{
    ParameterBase::ParameterBase(std::string name, Configurable* owner) : m_name(std::move(name)), m_owner(owner)
    {
        if (m_owner)
            m_owner->registerParameter(this);
    }

    ParameterBase::~ParameterBase()
    {
        if (m_owner)
            m_owner->unregisterParameter(this);
    }

    std::string ParameterBase::label() const
    {
        auto it = m_attributes.find("label");
        return it == m_attributes.end() ? std::string() : it->second;
    }

    std::optional<std::string> ParameterBase::attribute(const std::string& name) const
    {
        auto it = m_attributes.find(name);
        if (it == m_attributes.end())
            return std::nullopt;
        return it->second;
    }

    std::optional<std::string> ParameterBase::refusal(const std::string& text) const
    {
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
        if (m_typeHint != 0)
            record.setParamType(m_name, m_typeHint);
        if (!m_attributes.empty())
            record.setParamAttributes(m_name, m_attributes);
    }
}
