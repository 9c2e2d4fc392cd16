// SettingBox: the one binding of a panel's control to the setting it edits (the control, the key, the scale at
// which it shows the value and, for a box that edits one element of a vector, which element). bind() names the
// control and takes from the declaration what the setting takes: a spin box its ends (times the scale), a combo box
// its choices (each item's data the key the setting holds). A control the user changes notes it (edited()); a value
// shown by the panel does not, so that a panel that writes back on a button writes only what its user changed.
// A spin box that edits a setting shows the setting's value as it is. The box takes its range from
// what the setting declares ("min" and "max" of the key in a schema) and, where the value it must show lies beyond
// its range or needs more decimals than it shows, grows to hold it rather than clamp or round it (a value shown
// rounded would be written back rounded by the next edit). The key it edits is named by its Qt property "setting"
// (kProperty), which the job language reads to judge a typed value by the declaration; a box that shows its setting
// scaled (per cent of a fraction, megabytes of bytes) names the scale too (kScaleProperty), so that a typed value is
// judged as the value the setting then gets. GUI thread only.
#pragma once

#include <optional>
#include <string>

class QComboBox;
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

        // The Qt property holding which element of a vector setting a control edits; none for the whole value.
        static constexpr const char* kComponentProperty = "settingComponent";
        // The Qt property a bound control sets when its user changes it, and a value shown clears.
        static constexpr const char* kEditedProperty = "settingEdited";

        // Binds the control to the key of `schema` ("A/B/key" inside sub-records), `component` naming the element
        // of a vector a box edits: names it (name()) with the scale the key declares, takes the declared decimals
        // and range (spin boxes, declare()) or choices (combo boxes: one item per choice, its label shown and its
        // key as the item's data), and notes each change the user makes (edited()). Once per control; a control
        // that later edits another key is named again and declared for it.
        static void bind(QObject* control, const Properties& schema, const std::string& key, int component = -1);
        // The scale is the declaration's: a scale given here would be a second one.
        static void bind(QObject* control, const Properties& schema, const std::string& key, double scale) = delete;
        // The attribute "scale" of the key (how many times larger than its setting a control shows it); 1 when
        // none is declared.
        static double declaredScale(const Properties& schema, const std::string& key);

        // Notes each change the user makes to the control (edited()), for a control that edits no declared value
        // on its own (a limit's check box beside its box); bind() does it for the controls it binds.
        static void watch(QObject* control);

        // Names the key the control edits, the scale at which it shows the key's value and, for a box that edits
        // one element of a vector, the element's index.
        static void name(QObject* control, const std::string& key, double scale = 1.0, int component = -1);
        // The key the control edits; empty when it edits none.
        static std::string key(const QObject& control);
        // How many times larger than its setting the control shows it; 1 when it names no other scale.
        static double scale(const QObject& control);
        // The element of a vector setting the control edits; -1 when it edits the whole value.
        static int component(const QObject& control);
        // Whether the user changed the bound control since its value was last shown (or, for a control whose panel
        // writes back on a button, since that write: taken()).
        static bool edited(const QObject& control);
        // What the control shows is now the setting's: it is no longer edited.
        static void taken(QObject* control);
        // What the setting gets when the control takes `value`: the text itself, or for a control that shows its
        // setting scaled, the number divided by the scale (a text that is no number stays as typed, for the
        // setting's declaration to refuse in its own words). A box that edits one element of a vector gives the
        // vector its sibling boxes show, with that element replaced; a combo box bound to choices gives the key of
        // the item whose label is `value`.
        static std::string declaredValue(const QObject& control, const std::string& value);

        // Whether `schema` holds the parameter at `key` ("key", or "A/B/key" inside sub-records).
        static bool declares(const Properties& schema, const std::string& key);

        // For a chooser bound to a setting of `schema`: the key of the choice `value` names, by its label or by
        // the key as the setting's declaration reads it (ValueCheck::choiceKey: "1.0" and "+1" name the key
        // "1"); the chooser's item for it is the one whose data is that key. Nullopt when it names none.
        static std::optional<std::string> choiceKey(const QObject& control, const std::string& value,
                                                    const Properties& schema);

        // Why the control, given `value` to take, must not: the line the setting's declaration gives for what the
        // setting would get (declaredValue), as --set would refuse it (`given` is the record of what else the
        // value depends on, its key set here; `schema` what the algorithm declares for it), or
        // the control cannot show it (a fraction or more in a whole-number box, a flag other than true or false).
        // A radio button bound to a setting chooses that setting as the one its panel writes (of a pair whose
        // other member another button chooses): it takes only true, and the setting keeps the value it holds.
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

        // hold(), then the value, without emitting the box's signals; the box is no longer edited.
        static void show(QDoubleSpinBox* box, double value);
        static void show(QSpinBox* box, int value);
        // Selects the item whose data is `key` (a choice the setting holds), silently; a key that is none of the
        // items is added as an item of its own, so that the box never shows another value than the setting's.
        static void show(QComboBox* box, const std::string& key);
        // The key of the selected choice (its item's data, else its text); empty when none is selected.
        static std::string choice(const QComboBox& box);

        // The fewest decimals, at least `least`, at which `value` reads back exactly; -1 when none does.
        static int decimalsFor(double value, int least);
    };
} // namespace Veltrano
