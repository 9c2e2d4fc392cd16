#include "Host/app/ErrorLog.h"

#include "Host/core/LogObservers.h"
#include "Host/core/Platform.h"

namespace Veltrano
{
    namespace
    {
        constexpr int kErrorLevel = 4;

        thread_local const std::string* attributedClass = nullptr;

        // "StreamRecorderAlgorithm" and "Stream.StreamRecorderAlgorithm" name the class StreamRecorderAlgorithm.
        bool namesClass(const std::string& category, const std::string& className)
        {
            if (category == className)
                return true;
            return category.size() > className.size() + 1 &&
                   category.compare(category.size() - className.size(), className.size(), className) == 0 &&
                   category[category.size() - className.size() - 1] == '.';
        }

        void add(ErrorLog::Errors& errors, const Log::Record& record, size_t sequence)
        {
            ++errors.count;
            errors.last = record.message;
            errors.sequence = sequence;
        }
    } // namespace

    ErrorLog::Attribution::Attribution(const std::string& className) : m_outer(attributedClass)
    {
        attributedClass = &className;
    }

    ErrorLog::Attribution::~Attribution()
    {
        attributedClass = m_outer;
    }

    ErrorLog::ErrorLog()
    {
        // The observer runs on the logging thread (so the attribution is that thread's): it only copies the
        // message.
        m_observer = LogObservers::add(
            [this](const Log::Record& record)
            {
                // FFmpeg's own lines judge one library call, which its caller may recover from (an encoder
                // tried before the next one); the caller logs its own error when the work really fails.
                if (record.level < kErrorLevel || record.category == "FFmpeg")
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                const size_t sequence = ++m_sequence;
                add(m_errors[record.category], record, sequence);
                if (attributedClass && !attributedClass->empty() && !namesClass(record.category, *attributedClass))
                    add(m_attributed[*attributedClass], record, sequence);
            });
    }

    ErrorLog::~ErrorLog()
    {
        LogObservers::remove(m_observer);
    }

    ErrorLog::Errors ErrorLog::errorsOf(const std::string& className) const
    {
        if (className.empty())
            return {};
        std::lock_guard<std::mutex> lock(m_mutex);
        Errors found;
        const auto take = [&found](const Errors& errors)
        {
            found.count += errors.count;
            if (errors.sequence > found.sequence)
            {
                found.last = errors.last;
                found.sequence = errors.sequence;
            }
        };
        if (auto it = m_errors.find(className); it != m_errors.end())
            take(it->second);
        else
            for (const auto& [category, errors] : m_errors)
                if (namesClass(category, className))
                {
                    take(errors);
                    break;
                }
        if (auto it = m_attributed.find(className); it != m_attributed.end())
            take(it->second);
        return found;
    }

    size_t ErrorLog::sequence() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sequence;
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
