// ErrorLog: the errors (level 4 and above) each run of a host session met, so that a run whose algorithm ends
// with a failing status can say what went wrong, and a compute that logged an error fails its run. An error
// counts to the run whose object logged it: the log hands each line with the owner its thread worked for
// (LogOwner), and an owner counts to the run that own() gave it to. Two runs of one class never share their
// errors. An error whose owner belongs to no run counts to none.
// Messages arrive on any thread (a stream's thread logs a failed creation); every member may be called from any
// thread. It observes the log (LogObservers): every error counts as it is logged, also one the log's repeat
// limit holds back from stderr, and its text is kept as it was given, not as the log escapes it. Installing it
// leaves the log's echo on stderr as it was.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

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

        // From now on, errors logged for `owner` (a LogOwner) count to `run`. An owner given again goes to its new
        // run: the address of an object that is gone may name a new one.
        void own(const void* owner, int run);

        // The errors that counted to `run` so far. `count` 0 and `last` empty for none.
        struct Errors
        {
            size_t count = 0;
            std::string last;
            // When the last one came, on the scale of sequence(): 0 for none.
            size_t sequence = 0;
        };
        Errors errorsOf(int run) const;
        // How many errors were logged so far, for any owner: an Errors whose `sequence` is larger came later.
        size_t sequence() const;

    private:
        mutable std::mutex m_mutex;
        std::unordered_map<const void*, int> m_owners;
        std::map<int, Errors> m_runs;
        size_t m_sequence = 0;
        int m_observer = -1;
    };
} // namespace Veltrano
