// SettingBox: a spin box that edits a setting shows the setting's value as it is. The box takes its range from
// what the setting declares ("min" and "max" of the key in a schema) and, where the value it must show lies beyond
// its range or needs more decimals than it shows, grows to hold it rather than clamp or round it (a value shown
// rounded would be written back rounded by the next edit). The key it edits is named by its Qt property "setting"
// (kProperty), which the job language reads to judge a typed value by the declaration; a box that shows its setting
// scaled (per cent of a fraction, megabytes of bytes) names the scale too (kScaleProperty), so that a typed value is
// judged as the value the setting then gets. GUI thread only.
#pragma once

#include <optional>
#include <string>

class QDoubleSpinBox;
class QObject;
class QSpinBox;

namespace Veltrano
{
    class Properties;

    class SettingBox
    {
    public:
        // The Qt property naming the key, as "key" or "A/B/key" inside sub-records, that a control edits.
        static constexpr const char* kProperty = "setting";
        // The Qt property holding how many times larger than its setting a control shows it; none for 1.
        static constexpr const char* kScaleProperty = "settingScale";

        // Names the key the control edits, and the scale at which it shows the key's value.
        static void name(QObject* control, const std::string& key, double scale = 1.0);
        // The key the control edits; empty when it edits none.
        static std::string key(const QObject& control);
        // How many times larger than its setting the control shows it; 1 when it names no other scale.
        static double scale(const QObject& control);
        // What the setting gets when the control takes `value`: the text itself, or for a control that shows its
        // setting scaled, the number divided by the scale (a text that is no number stays as typed, for the
        // setting's declaration to refuse in its own words).
        static std::string declaredValue(const QObject& control, const std::string& value);

        // Whether `schema` holds the parameter at `key` ("key", or "A/B/key" inside sub-records).
        static bool declares(const Properties& schema, const std::string& key);

        // Why the control, given `value` to take, must not: the line the setting's declaration gives for what the
        // setting would get (declaredValue), as --set would refuse it (`given` is the record of what else the
        // value depends on, its key set here; `schema` what the algorithm declares for it), or
        // the control cannot show it (a fraction or more in a whole-number box, a flag other than true or false).
        // The line is the one --set gives for the value the setting would get (for a scaled box, not the number
        // typed). Nullopt when taken, and for a control that edits no setting or one the schema does not hold: the
        // control's own rules judge those.
        static std::optional<std::string> refusal(const QObject& control, const std::string& value,
                                                  const Properties& schema, const Properties& given);

        // The key's declared ends in `schema` (a path "A/B/key" reaches into sub-records) become the box's range,
        // in the unit of a box that shows the setting `scale` times larger (per cent, megabytes); an end the
        // schema does not declare, or one beyond what the box can hold, stays.
        static void declare(QDoubleSpinBox* box, const Properties& schema, const std::string& key, double scale = 1.0);
        static void declare(QSpinBox* box, const Properties& schema, const std::string& key, double scale = 1.0);

        // Widens the range, and for a double box the decimals, so that the box holds `value` exactly. A value
        // that is not finite (or, for a whole-number box, beyond an int) changes nothing.
        static void hold(QDoubleSpinBox* box, double value);
        static void hold(QSpinBox* box, double value);

        // hold(), then the value, without emitting the box's signals.
        static void show(QDoubleSpinBox* box, double value);
        static void show(QSpinBox* box, int value);

        // The fewest decimals, at least `least`, at which `value` reads back exactly; -1 when none does.
        static int decimalsFor(double value, int least);
    };
} // namespace Veltrano
