// JobValueCheck: the values a job's command line gives its runs, judged against what each run's algorithm
// declares before any step of the job is carried out, so that a value nobody meant is refused before an earlier
// run opens a port or writes a file. A run's declaration comes from its registration (an instance made for
// scratch data), since the data it will work on are made by earlier runs.
#pragma once

#include "Host/app/JobOptions.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class Properties;

    class JobValueCheck
    {
    public:
        // The record --set builds of KEY=VALUE texts: a key "A/B/key" is the key of the first sub-record B of
        // the first sub-record A (each created when missing).
        static Properties record(const std::vector<std::pair<std::string, std::string>>& settings);

        // The first --set value of the job that its run's algorithm refuses, as the line the run would fail
        // with ("run 3 (Stream.Playback): --set: ..."); nullopt when every value is taken or is judged only when
        // its run has its data (a type that no scratch data fit, an id nobody registered).
        static std::optional<std::string> firstRefusal(const JobOptions& options);
    };
} // namespace Veltrano
