/*
 * Ties a panel's control to one key of a settings record by storing the key, scale and vector
 * element as Qt properties on the control; the class keeps no state of its own. bind() writes
 * these, applies the schema's limits or choices and connects the change marker. show() puts a
 * value in with signals blocked and clears the mark, so edited() reports only changes signalled
 * since. In the other direction declaredValue() turns a typed text into the setting's value
 * through the same properties, and refusal() lets the schema judge that result before asking
 * whether the control can display it.
 */
#include "Host/gui/SettingBox.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/config/ValueText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QString>
#include <QVariant>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // The most decimals a QDoubleSpinBox takes.
        constexpr int kMostDecimals = DBL_MAX_10_EXP + DBL_DIG;

        // The declared range of a number; an empty member means that the schema sets no such end,
        // and the box then keeps its own.
        struct Ends
        {
            std::optional<double> min;
            std::optional<double> max;
        };

        // The record of `schema` that holds the parameter at `path` ("A/B/key"), and the key; null when none does.
        const Properties* holder(const Properties& schema, const std::string& path, std::string& key)
        {
            // Walks down one record per slash. For "A/B/key" it enters "A", then "B", and leaves
            // "key" as the name to look up in the last record; a path without a slash stays in
            // `schema`.
            const Properties* record = &schema;
            size_t start = 0;
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start))
            {
                record = record->subProperties(path.substr(start, slash - start));
                if (!record)
                    return nullptr;
                start = slash + 1;
            }
            key = path.substr(start);
            return record->hasParam(key) ? record : nullptr;
        }

        // Gives the ends in the unit the box shows: a setting declared from 0 to 1 with scale 100
        // yields 0 and 100. An unknown key yields two empty ends.
        Ends declaredEnds(const Properties& schema, const std::string& path, double scale = 1.0)
        {
            std::string key;
            const Properties* record = holder(schema, path, key);
            if (!record)
                return {};
            const Properties::Attributes attributes = record->paramAttributes(key);
            Ends ends{ValueCheck::numberAttribute(attributes, "min"), ValueCheck::numberAttribute(attributes, "max")};
            if (ends.min)
                *ends.min *= scale;
            if (ends.max)
                *ends.max *= scale;
            return ends;
        }

        // The choices the key declares: its labels and the keys the setting holds for them. Empty for a key that
        // declares none.
        std::vector<ValueCheck::Choice> declaredChoices(const Properties& schema, const std::string& path)
        {
            std::string key;
            const Properties* record = holder(schema, path, key);
            return record ? ValueCheck::choices(*record, key) : std::vector<ValueCheck::Choice>();
        }

        void markEdited(QObject* control)
        {
            control->setProperty(SettingBox::kEditedProperty, true);
        }

        // The boxes beside `control` that edit the other elements of its vector, by element.
        std::vector<const QObject*> elementBoxes(const QObject& control)
        {
            std::vector<const QObject*> out;
            const std::string key = SettingBox::key(control);
            // Only children of the same parent are searched, so the boxes of one vector must share
            // a parent to be read together.
            const QObject* parent = control.parent();
            if (!parent)
                return {&control};
            for (const QObject* sibling : parent->children())
            {
                const int element = SettingBox::component(*sibling);
                if (element < 0 || SettingBox::key(*sibling) != key)
                    continue;
                // Siblings need not come in element order, so the list grows to the index found.
                // Meeting element 2 first makes three slots with 0 and 1 null; an element without
                // a box stays null.
                if (out.size() <= static_cast<size_t>(element))
                    out.resize(static_cast<size_t>(element) + 1, nullptr);
                out[static_cast<size_t>(element)] = sibling;
            }
            return out;
        }
    }

    double SettingBox::declaredScale(const Properties& schema, const std::string& path)
    {
        std::string key;
        const Properties* record = holder(schema, path, key);
        if (!record)
            return 1.0;
        const std::optional<double> scale = ValueCheck::numberAttribute(record->paramAttributes(key), "scale");
        // Zero, infinite and NaN scales fall back to 1, because the scale is later used as a
        // divisor.
        return scale && std::isfinite(*scale) && *scale != 0.0 ? *scale : 1.0;
    }

    // Names the control first, then limits it, and connects the change marker last. The setup
    // steps also block the control's signals, so neither the marker nor a panel's own slots take
    // them for a user's edit.
    void SettingBox::bind(QObject* control, const Properties& schema, const std::string& key, int component)
    {
        const double scale = declaredScale(schema, key);
        name(control, key, scale, component);
        if (auto* box = qobject_cast<QDoubleSpinBox*>(control))
        {
            std::string leaf;
            if (const Properties* record = holder(schema, key, leaf))
                if (const std::optional<double> decimals =
                        ValueCheck::numberAttribute(record->paramAttributes(leaf), "decimals"))
                    if (*decimals >= 0 && *decimals <= kMostDecimals)
                    {
                        const QSignalBlocker blocker(box);
                        box->setDecimals(static_cast<int>(*decimals));
                    }
            // The declared decimals must be set before this call. declare() may raise them to fit
            // an end exactly, and setting them afterwards would round the range again.
            declare(box, schema, key, scale);
        }
        else if (auto* spin = qobject_cast<QSpinBox*>(control))
            declare(spin, schema, key, scale);
        else if (auto* combo = qobject_cast<QComboBox*>(control))
        {
            const std::vector<ValueCheck::Choice> choices = declaredChoices(schema, key);
            if (!choices.empty())
            {
                // The declared choices replace whatever the box offered; the panel shows the setting's value.
                const QSignalBlocker blocker(combo);
                combo->clear();
                for (const auto& [label, value] : choices)
                    combo->addItem(QString::fromStdString(label), QString::fromStdString(value));
            }
        }
        watch(control);
    }

    // Any change that emits the signal sets the mark, also one made by code; show() avoids that by
    // blocking signals. The control is the context object of its connection, which therefore ends
    // with it. Other kinds of control are not connected.
    void SettingBox::watch(QObject* control)
    {
        if (auto* box = qobject_cast<QDoubleSpinBox*>(control))
            QObject::connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), box,
                             [box] { markEdited(box); });
        else if (auto* spin = qobject_cast<QSpinBox*>(control))
            QObject::connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), spin, [spin] { markEdited(spin); });
        else if (auto* combo = qobject_cast<QComboBox*>(control))
            QObject::connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), combo,
                             [combo] { markEdited(combo); });
        else if (auto* check = qobject_cast<QCheckBox*>(control))
            QObject::connect(check, &QCheckBox::toggled, check, [check] { markEdited(check); });
        else if (auto* radio = qobject_cast<QRadioButton*>(control))
            QObject::connect(radio, &QRadioButton::toggled, radio, [radio] { markEdited(radio); });
        else if (auto* group = qobject_cast<QGroupBox*>(control))
            QObject::connect(group, &QGroupBox::toggled, group, [group] { markEdited(group); });
        else if (auto* edit = qobject_cast<QLineEdit*>(control))
            QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] { markEdited(edit); });
    }

    void SettingBox::name(QObject* control, const std::string& key, double scale, int component)
    {
        control->setProperty(kProperty, QString::fromStdString(key));
        // An invalid QVariant removes a dynamic property. Naming a control again for another key
        // thus also drops the old scale and element when the new key has none.
        control->setProperty(kScaleProperty, scale != 1.0 ? QVariant(scale) : QVariant());
        control->setProperty(kComponentProperty, component >= 0 ? QVariant(component) : QVariant());
    }

    int SettingBox::component(const QObject& control)
    {
        const QVariant value = control.property(kComponentProperty);
        bool ok = false;
        const int element = value.isValid() ? value.toInt(&ok) : -1;
        // A missing property, one that does not convert to an integer and a negative one all read
        // as -1, the whole value.
        return ok && element >= 0 ? element : -1;
    }

    bool SettingBox::edited(const QObject& control)
    {
        // A property that was never set or was removed by taken() gives an invalid QVariant, which
        // reads as false.
        return control.property(kEditedProperty).toBool();
    }

    void SettingBox::taken(QObject* control)
    {
        control->setProperty(kEditedProperty, QVariant());
    }

    std::string SettingBox::key(const QObject& control)
    {
        const QVariant value = control.property(kProperty);
        return value.isValid() ? value.toString().toStdString() : std::string();
    }

    double SettingBox::scale(const QObject& control)
    {
        const QVariant value = control.property(kScaleProperty);
        bool ok = false;
        const double scale = value.isValid() ? value.toDouble(&ok) : 1.0;
        // Checked again on reading, since name() stores the scale as given and declaredValue()
        // divides by the result.
        return ok && std::isfinite(scale) && scale != 0.0 ? scale : 1.0;
    }

    std::string SettingBox::declaredValue(const QObject& control, const std::string& value)
    {
        if (auto* combo = qobject_cast<const QComboBox*>(&control))
        {
            // Looks for the label first. A text that matches no label, such as a key given
            // directly, passes through unchanged, as does the label of an item without data.
            const int item = combo->findText(QString::fromStdString(value));
            const QVariant data = item >= 0 ? combo->itemData(item) : QVariant();
            return data.isValid() ? data.toString().toStdString() : value;
        }
        const double by = scale(control);
        double number = 0.0;
        std::string own = value;
        // Read as the declaration reads a number: a text it would refuse is left for it to refuse.
        if (by != 1.0 && Properties::fromValue(Properties::Value(value), number) && std::isfinite(number))
            own = ValueCheck::numberText(number / by);
        const int element = component(control);
        if (element < 0)
            return own;
        // The whole vector, as the boxes beside show its other elements.
        std::string vector;
        const std::vector<const QObject*> boxes = elementBoxes(control);
        for (size_t i = 0; i < boxes.size(); ++i)
        {
            // Stands for an element that has no box, or whose control is not a spin box, so that
            // later elements keep their positions.
            std::string text = "0";
            if (static_cast<int>(i) == element)
                text = own;
            else if (auto* box = qobject_cast<const QDoubleSpinBox*>(boxes[i]))
                text = ValueCheck::numberText(box->value() / scale(*box));
            else if (auto* spin = qobject_cast<const QSpinBox*>(boxes[i]))
                text = ValueCheck::numberText(spin->value() / scale(*spin));
            // With unscaled boxes showing 1, 2 and 3, typing "5" into element 1 gives "1 5 3".
            vector += (i ? " " : "") + text;
        }
        return vector;
    }

    bool SettingBox::declares(const Properties& schema, const std::string& key)
    {
        std::string leaf;
        return holder(schema, key, leaf) != nullptr;
    }

    std::optional<std::string> SettingBox::choiceKey(const QObject& control, const std::string& value,
                                                     const Properties& schema)
    {
        std::string leaf;
        const Properties* record = holder(schema, key(control), leaf);
        if (!record)
            return std::nullopt;
        // declaredValue() first turns a label of a bound combo box into its key, so the
        // declaration is asked about the key, while a text that is no label reaches it as given.
        return ValueCheck::choiceKey(*record, leaf, Properties::Value(declaredValue(control, value)));
    }

    // Judges in a fixed order: a control without a declared key is left alone, a radio button has
    // its own rule, then the declaration decides, and last comes what the control can display.
    std::optional<std::string> SettingBox::refusal(const QObject& control, const std::string& value,
                                                   const Properties& schema, const Properties& given)
    {
        const std::string path = key(control);
        if (path.empty() || !declares(schema, path))
            return std::nullopt;
        // Choosing the setting leaves its value as it is: nothing of the declaration's to judge.
        if (qobject_cast<const QRadioButton*>(&control))
        {
            if (value == "true")
                return std::nullopt;
            return "the radio button \"" + control.objectName().toStdString() + "\" that chooses \"" + path +
                   "\" is chosen with true (another button leaves it), not \"" + value + "\"";
        }
        // Judged by what the setting would get (for a box that shows it scaled, not the number typed), whatever
        // `given` holds at the key.
        Properties judged = given;
        judged.setValue(path, Properties::Value(declaredValue(control, value)));
        // The whole record is checked, because limits may depend on other keys, but only a refusal
        // at this path counts; faults elsewhere in `given` are not this control's.
        for (const ValueCheck::Refusal& refused : ValueCheck::check(schema, judged))
            if (refused.path == path)
                return refused.line;
        // What the setting takes and the control cannot show. A double box grows its decimals and range to hold
        // any finite number, which the declaration has already asked for.
        bool ok = true;
        // Tests the text as typed, not the value divided by the scale, because the typed number is
        // what the box has to display.
        if (qobject_cast<const QSpinBox*>(&control))
        {
            int number = 0;
            ok = Properties::fromValue(Properties::Value(value), number);
        }
        else if (qobject_cast<const QCheckBox*>(&control))
            ok = ValueText::flag(value).has_value();
        if (!ok)
            return "the " + std::string(control.metaObject()->className()) + " \"" +
                   control.objectName().toStdString() + "\" that edits \"" + path + "\" cannot show \"" + value +
                   "\"";
        return std::nullopt;
    }

    // Sets each finite declared end and leaves the other ends of the box alone. Signals are
    // blocked because a narrower range can move the value the box holds.
    void SettingBox::declare(QDoubleSpinBox* box, const Properties& schema, const std::string& key, double scale)
    {
        const Ends ends = declaredEnds(schema, key, scale);
        const QSignalBlocker blocker(box);
        if (ends.min && std::isfinite(*ends.min))
        {
            // hold() raises the decimals first, since the box rounds its ends to them: a minimum
            // of 0.125 in a box with 2 decimals would otherwise lose its last digit.
            hold(box, *ends.min);
            box->setMinimum(*ends.min);
        }
        if (ends.max && std::isfinite(*ends.max))
        {
            hold(box, *ends.max);
            box->setMaximum(*ends.max);
        }
    }

    void SettingBox::declare(QSpinBox* box, const Properties& schema, const std::string& key, double scale)
    {
        const Ends ends = declaredEnds(schema, key, scale);
        const QSignalBlocker blocker(box);
        constexpr double low = std::numeric_limits<int>::min();
        constexpr double high = std::numeric_limits<int>::max();
        // Compared as doubles before the cast, because converting a double beyond int is
        // undefined; NaN fails both comparisons. Rounding goes inwards so that the box offers only
        // whole numbers the declaration takes: ends 0.5 and 9.5 become 1 and 9.
        if (ends.min && *ends.min >= low && *ends.min <= high)
            box->setMinimum(static_cast<int>(std::ceil(*ends.min)));
        if (ends.max && *ends.max >= low && *ends.max <= high)
            box->setMaximum(static_cast<int>(std::floor(*ends.max)));
    }

    int SettingBox::decimalsFor(double value, int least)
    {
        if (!std::isfinite(value))
            return -1;
        // Tries one more decimal at a time until the printed text reads back as the same double.
        // For 0.125 with `least` 2, two decimals fail and three succeed, so the result is 3. A
        // `least` below zero starts at 0.
        for (int decimals = std::max(0, least); decimals <= kMostDecimals; ++decimals)
            if (QString::number(value, 'f', decimals).toDouble() == value)
                return decimals;
        return -1;
    }

    // Only ever widens. A box from 0 to 99.99 with 2 decimals, given 150.125, ends with 3 decimals
    // and a maximum of 150.125, its minimum untouched.
    void SettingBox::hold(QDoubleSpinBox* box, double value)
    {
        if (!std::isfinite(value))
            return;
        const QSignalBlocker blocker(box);
        // Decimals first: a new number of decimals rounds the range the box keeps.
        const int decimals = decimalsFor(value, box->decimals());
        // When decimalsFor() finds no exact number it returns -1, which is never greater, so the
        // box keeps its decimals.
        if (decimals > box->decimals())
            box->setDecimals(decimals);
        if (value > box->maximum())
            box->setMaximum(value);
        if (value < box->minimum())
            box->setMinimum(value);
    }

    void SettingBox::hold(QSpinBox* box, double value)
    {
        // Ruling out values beyond int here keeps the casts below defined.
        if (!std::isfinite(value) || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            return;
        const QSignalBlocker blocker(box);
        // Rounds outwards, the opposite of declare(), so that the range encloses the value: 10.5
        // raises a maximum of 10 to 11, and -0.5 lowers a minimum of 0 to -1.
        if (value > box->maximum())
            box->setMaximum(static_cast<int>(std::ceil(value)));
        if (value < box->minimum())
            box->setMinimum(static_cast<int>(std::floor(value)));
    }

    void SettingBox::show(QDoubleSpinBox* box, double value)
    {
        // Must come before setValue, which would clamp the value to the old range and round it to
        // the old decimals.
        hold(box, value);
        const QSignalBlocker blocker(box);
        box->setValue(value);
        // Blocked signals only keep a new mark from being set; a mark left by an earlier edit has
        // to be cleared here.
        taken(box);
    }

    void SettingBox::show(QSpinBox* box, int value)
    {
        hold(box, value);
        const QSignalBlocker blocker(box);
        box->setValue(value);
        taken(box);
    }

    void SettingBox::show(QComboBox* box, const std::string& key)
    {
        const QSignalBlocker blocker(box);
        const QString text = QString::fromStdString(key);
        // Searches the data before the labels, because one item's label may equal another item's
        // key. The label search serves items that were added without data.
        int item = box->findData(text);
        if (item < 0)
            item = box->findText(text);
        if (item < 0)
        {
            // The key becomes both label and data, so choice() gives it back unchanged, and
            // showing the same key again finds this item instead of adding a second.
            box->addItem(text, text);
            item = box->count() - 1;
        }
        box->setCurrentIndex(item);
        taken(box);
    }

    // The reading side of show(): with the data preferred over the label, a key that was shown by
    // its data comes back as the same key.
    std::string SettingBox::choice(const QComboBox& box)
    {
        const int item = box.currentIndex();
        if (item < 0)
            return std::string();
        const QVariant data = box.itemData(item);
        return (data.isValid() ? data.toString() : box.itemText(item)).toStdString();
    }
} // namespace Veltrano
