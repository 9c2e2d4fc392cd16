// What happened, as the log is told it: an observer gets every line once, as it is logged, before the log's
// repeat limit decides whether it is written (LogRepeatLimit), so that what a run met counts however little of it
// the terminal is shown. Its record holds the category and message as the caller gave them (cut as the log cuts
// them, not escaped; count 1): an observer that writes them anywhere escapes them for that place. The counts of
// held-back lines are not observed, as they stand for lines observed already.
// Threads: observers run on the logging thread, under a lock of their own, so an observer must not log;
// add() and remove() from any thread.
#pragma once

#include "Host/core/Log.h"

#include <mutex>
#include <vector>

namespace Veltrano
{
    class LogObservers
    {
    public:
        // Adds an observer; the id removes it again. After remove() returns, it is no longer called.
        static int add(Log::Sink observer);
        static void remove(int id);

        // Hands a line the log was told to every observer (Log calls it for every line, first).
        static void notify(const Log::Record& record);
        // Whether any observer is installed: the log skips building the record otherwise.
        static bool any();
    };
}
