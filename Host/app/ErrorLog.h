// ErrorLog: the last error-level message (level 4 and above) of each log category while a host session runs,
// so that a run whose algorithm ends with a failing status can say what went wrong. Messages arrive on any
// thread (a stream's thread logs a failed creation); errorsOf() may be called from any thread too. It observes
// the log (LogObservers): every error counts as it is logged, also one the log's repeat limit holds back from
// stderr, and its text is kept as it was given, not as the log escapes it. Installing it leaves the log's echo on
// stderr as it was.
//
// Not every algorithm logs under its class name: a tool may keep an older category, a connection or an encoder
// logs under its own. An error logged on a thread while an Attribution for a class is alive there (the host
// computing that run's algorithm) counts for that class as well, whatever its category. Only a compute is
// attributed so: closing a panel may end a recording another run owns, whose errors are that run's.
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
        // Installs the log observer; the destructor removes it, after which no message reaches this object.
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
            // Orders the last messages of the category and of the attributions; not part of the answer.
            size_t sequence = 0;
        };
        Errors errorsOf(const std::string& className) const;
        // How many errors were logged so far, in any category: an Errors whose `sequence` is larger came later.
        size_t sequence() const;

        // While alive, errors logged on the constructing thread also count for `className` (nested ones: the
        // innermost). Not copyable; destroyed on the thread that made it.
        class Attribution
        {
        public:
            explicit Attribution(const std::string& className);
            ~Attribution();
            Attribution(const Attribution&) = delete;
            Attribution& operator=(const Attribution&) = delete;

        private:
            const std::string* m_outer;
        };

        // The name of the class `type` without namespaces and template arguments, the form log
        // categories use ("CreateStreamIoAlgorithm" for Veltrano::CreateStreamIoAlgorithm<...>).
        static std::string shortClassName(const std::type_info& type);

    private:
        mutable std::mutex m_mutex;
        // By category; one entry each, so the map stays as small as the set of categories.
        std::map<std::string, Errors> m_errors;
        // By class, the errors attributed to it whose category does not already name it.
        std::map<std::string, Errors> m_attributed;
        size_t m_sequence = 0;
        int m_observer = -1;
    };
} // namespace Veltrano
