// ErrorLog: the last error-level message (level 4 and above) of each log category while a host session runs,
// so that a run whose algorithm ends with a failing status can say what went wrong. Messages arrive on any
// thread (a stream's thread logs a failed creation); lastFor() may be called from any thread too. Installing it
// leaves the log's echo on stderr as it was.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <typeinfo>

namespace Veltrano
{
    class ErrorLog
    {
    public:
        // Installs the log sink; the destructor removes it, after which no message reaches this object.
        ErrorLog();
        ~ErrorLog();
        ErrorLog(const ErrorLog&) = delete;
        ErrorLog& operator=(const ErrorLog&) = delete;

        // The errors logged under the category of a class: the class name alone or after a dotted prefix
        // ("StreamRecorderAlgorithm" or "Stream.StreamRecorderAlgorithm"). `count` 0 and `last` empty for none.
        struct Errors
        {
            size_t count = 0;
            std::string last;
        };
        Errors errorsOf(const std::string& className) const;

        // The name of the class `type` without namespaces and template arguments, the form log
        // categories use ("CreateStreamIoAlgorithm" for Veltrano::CreateStreamIoAlgorithm<...>).
        static std::string shortClassName(const std::type_info& type);

    private:
        mutable std::mutex m_mutex;
        // By category; one entry each, so the map stays as small as the set of categories.
        std::map<std::string, Errors> m_errors;
        int m_sink = -1;
    };
} // namespace Veltrano
