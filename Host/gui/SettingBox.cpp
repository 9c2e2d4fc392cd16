#include "Host/gui/SettingBox.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/config/ValueText.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QString>
#include <QVariant>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>

namespace Veltrano
{
    namespace
    {
        // The most decimals a QDoubleSpinBox takes.
        constexpr int kMostDecimals = DBL_MAX_10_EXP + DBL_DIG;

        struct Ends
        {
            std::optional<double> min;
            std::optional<double> max;
        };

        // The record of `schema` that holds the parameter at `path` ("A/B/key"), and the key; null when none does.
        const Properties* holder(const Properties& schema, const std::string& path, std::string& key)
        {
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
    }

    void SettingBox::name(QObject* control, const std::string& key, double scale)
    {
        control->setProperty(kProperty, QString::fromStdString(key));
        control->setProperty(kScaleProperty, scale != 1.0 ? QVariant(scale) : QVariant());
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
        return ok && std::isfinite(scale) && scale != 0.0 ? scale : 1.0;
    }

    std::string SettingBox::declaredValue(const QObject& control, const std::string& value)
    {
        const double by = scale(control);
        double number = 0.0;
        // Read as the declaration reads a number: a text it would refuse is left for it to refuse.
        if (by == 1.0 || !Properties::fromValue(Properties::Value(value), number) || !std::isfinite(number))
            return value;
        return ValueCheck::numberText(number / by);
    }

    bool SettingBox::declares(const Properties& schema, const std::string& key)
    {
        std::string leaf;
        return holder(schema, key, leaf) != nullptr;
    }

    std::optional<std::string> SettingBox::refusal(const QObject& control, const std::string& value,
                                                   const Properties& schema, const Properties& given)
    {
        const std::string path = key(control);
        if (path.empty() || !declares(schema, path))
            return std::nullopt;
        // Judged by what the setting would get (for a box that shows it scaled, not the number typed), whatever
        // `given` holds at the key.
        Properties judged = given;
        judged.setValue(path, Properties::Value(declaredValue(control, value)));
        for (const ValueCheck::Refusal& refused : ValueCheck::check(schema, judged))
            if (refused.path == path)
                return refused.line;
        // What the setting takes and the control cannot show. A double box grows its decimals and range to hold
        // any finite number, which the declaration has already asked for.
        bool ok = true;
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

    void SettingBox::declare(QDoubleSpinBox* box, const Properties& schema, const std::string& key, double scale)
    {
        const Ends ends = declaredEnds(schema, key, scale);
        const QSignalBlocker blocker(box);
        if (ends.min && std::isfinite(*ends.min))
        {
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
        if (ends.min && *ends.min >= low && *ends.min <= high)
            box->setMinimum(static_cast<int>(std::ceil(*ends.min)));
        if (ends.max && *ends.max >= low && *ends.max <= high)
            box->setMaximum(static_cast<int>(std::floor(*ends.max)));
    }

    int SettingBox::decimalsFor(double value, int least)
    {
        if (!std::isfinite(value))
            return -1;
        for (int decimals = std::max(0, least); decimals <= kMostDecimals; ++decimals)
            if (QString::number(value, 'f', decimals).toDouble() == value)
                return decimals;
        return -1;
    }

    void SettingBox::hold(QDoubleSpinBox* box, double value)
    {
        if (!std::isfinite(value))
            return;
        const QSignalBlocker blocker(box);
        // Decimals first: a new number of decimals rounds the range the box keeps.
        const int decimals = decimalsFor(value, box->decimals());
        if (decimals > box->decimals())
            box->setDecimals(decimals);
        if (value > box->maximum())
            box->setMaximum(value);
        if (value < box->minimum())
            box->setMinimum(value);
    }

    void SettingBox::hold(QSpinBox* box, double value)
    {
        if (!std::isfinite(value) || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            return;
        const QSignalBlocker blocker(box);
        if (value > box->maximum())
            box->setMaximum(static_cast<int>(std::ceil(value)));
        if (value < box->minimum())
            box->setMinimum(static_cast<int>(std::floor(value)));
    }

    void SettingBox::show(QDoubleSpinBox* box, double value)
    {
        hold(box, value);
        const QSignalBlocker blocker(box);
        box->setValue(value);
    }

    void SettingBox::show(QSpinBox* box, int value)
    {
        hold(box, value);
        const QSignalBlocker blocker(box);
        box->setValue(value);
    }
} // namespace Veltrano
