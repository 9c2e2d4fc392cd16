// JobValueCheck: the values a job's command line gives its runs, judged against what each run's algorithm
// declares before any step of the job is carried out, so that a value nobody meant is refused before an earlier
// run opens a port or writes a file. A run's declaration comes from its registration (an instance made for
// scratch data), since the data it will work on are made by earlier runs. A --ui value is judged the same way
// where its control edits a setting (SettingBox names the key): the run's panel is built for a scratch instance of
// its algorithm, without init(), only to learn which setting the named control edits.
#pragma once

#include "Host/app/JobOptions.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QObject;

namespace Veltrano
{
    class Properties;

    class JobValueCheck
    {
    public:
        // The record --set builds of KEY=VALUE texts: a key "A/B/key" is the key of the first sub-record B of
        // the first sub-record A (each created when missing).
        static Properties record(const std::vector<std::pair<std::string, std::string>>& settings);

        // What an algorithm takes when handed a record (Configurable::declarationFor); nullopt when unknown.
        using Declaration = std::function<std::optional<Properties>(const Properties& record)>;

        // Why `control`, asked by --ui to take `value`, must not: the setting it edits (its "setting" property)
        // refuses the value it would get (for a box that shows it scaled, `value` divided by the scale) as it
        // would refuse it from --set (the run's --set `settings` given with it, for
        // what depends on them), or the control cannot show it (a fraction in a whole-number box, a flag other
        // than true or false). Nullopt when taken, and for a control that edits no setting or whose algorithm's
        // declaration is unknown: the control's own rules then judge it.
        static std::optional<std::string> controlRefusal(
            const QObject& control, const std::string& value,
            const std::vector<std::pair<std::string, std::string>>& settings, const Declaration& declaration);

        // The first --set value of the job that its run's algorithm refuses, or --ui value that the setting its
        // control edits refuses, in the order of the steps, as the line the run would fail with
        // ("run 3 (Stream.Playback): --set: ..."); nullopt when every value is taken or is judged only when its
        // run has its data (a type that no scratch data fit, an id nobody registered, a control its panel makes
        // only once it is bound to its stream).
        static std::optional<std::string> firstRefusal(const JobOptions& options);
    };
} // namespace Veltrano
