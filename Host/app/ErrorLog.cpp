#include "Host/app/ErrorLog.h"

#include "Host/core/Log.h"
#include "Host/core/Platform.h"

namespace Veltrano
{
    namespace
    {
        constexpr int kErrorLevel = 4;
    } // namespace

    ErrorLog::ErrorLog()
    {
        // The sink runs under the log's lock: it only copies the message.
        m_sink = Log::addSink(
            [this](const Log::Record& record)
            {
                if (record.level < kErrorLevel)
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                Errors& errors = m_errors[record.category];
                ++errors.count;
                errors.last = record.message;
            },
            true);
    }

    ErrorLog::~ErrorLog()
    {
        Log::removeSink(m_sink);
    }

    ErrorLog::Errors ErrorLog::errorsOf(const std::string& className) const
    {
        if (className.empty())
            return {};
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_errors.find(className);
        if (it != m_errors.end())
            return it->second;
        const std::string suffix = "." + className;
        for (const auto& [category, errors] : m_errors)
            if (category.size() > suffix.size() &&
                category.compare(category.size() - suffix.size(), suffix.size(), suffix) == 0)
                return errors;
        return {};
    }

    std::string ErrorLog::shortClassName(const std::type_info& type)
    {
        std::string name = Platform::demangleTypeName(type).value_or(type.name());
        const size_t angle = name.find('<');
        if (angle != std::string::npos)
            name.erase(angle);
        const size_t colons = name.rfind("::");
        return colons == std::string::npos ? name : name.substr(colons + 2);
    }
} // namespace Veltrano
