// ValueCheck: the kinds, ranges and choices a schema declares, and the words for them.
#include "Host/config/ValueCheck.h"

#include "Host/core/Log.h"
#include "Host/core/String.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Veltrano
{
    namespace
    {
        // The choices of one setting as two lists of equal length, so that keys[i] is the stored
        // form and labels[i] the word shown for it. choicesOf() fills both in the order of the
        // declaration, and nearestTaken() relies on that order when two choices are equally near.
        struct Choices
        {
            std::vector<std::string> keys;
            std::vector<std::string> labels;
            bool numeric = false; // an enumeration (type 8): the keys, or else the positions, are whole numbers
        };

        // Nothing comes back unless the setting has choices. That includes a setting of a choice
        // type whose "values" attribute is missing or empty; its values are then judged by their
        // declared kind and range like those of a plain setting.
        std::optional<Choices> choicesOf(const Properties& schema, const std::string& key)
        {
            const std::vector<ValueCheck::Choice> declared = ValueCheck::choices(schema, key);
            if (declared.empty())
                return std::nullopt;
            Choices choices;
            choices.numeric = schema.paramType(key) == ParamType::Enumeration;
            for (const ValueCheck::Choice& choice : declared)
            {
                choices.keys.push_back(choice.key);
                choices.labels.push_back(choice.label);
            }
            return choices;
        }

        // The attribute counts by being there; its text is not looked at, so "false" would forbid
        // an empty text just as "true" does.
        bool notEmpty(const Properties& schema, const std::string& key)
        {
            return schema.paramAttributes(key).count(ValueCheck::kNotEmpty) > 0;
        }

        // For messages only: a value that has no text form is shown as the word "nothing", so the
        // sentence built by refusal() still reads well.
        std::string textOf(const Properties::Value& value)
        {
            std::string text;
            if (!Properties::fromValue(value, text))
                return "nothing";
            return text;
        }

        // The bounds of a setting, both inclusive; a side without a value is open.
        struct Range
        {
            std::optional<double> low;
            std::optional<double> high;

            // Written as "not below and not above", so an open side refuses nothing. NaN compares
            // false both ways and therefore holds in every range, which is why the callers that
            // read floating-point values test std::isfinite or std::isnan themselves.
            bool holds(double d) const { return !(low && d < *low) && !(high && d > *high); }
            double nearest(double d) const
            {
                // An open side becomes an infinity, so one call serves ranges with two, one or no
                // bounds. It works on the local copy d, which is then returned.
                ValueCheck::keepWithin(d, low.value_or(-std::numeric_limits<double>::infinity()),
                                       high.value_or(std::numeric_limits<double>::infinity()));
                return d;
            }
        };

        Range rangeOf(const Properties& schema, const std::string& key)
        {
            const Properties::Attributes attributes = schema.paramAttributes(key);
            return {ValueCheck::numberAttribute(attributes, "min"), ValueCheck::numberAttribute(attributes, "max")};
        }

        // A vector or matrix of finite numbers, each within the range.
        template <typename T> bool finiteAs(const Properties::Value& value, const Range& range)
        {
            T converted;
            if (!Properties::fromValue(value, converted))
                return false;
            // Walks the elements as one flat run of storage, so vectors and matrices share this
            // code. The finite test comes first because NaN would pass the range test, and so
            // would an infinity on an open side.
            for (int i = 0; i < T::SizeAtCompileTime; ++i)
                if (!std::isfinite(converted.data()[i]) || !range.holds(converted.data()[i]))
                    return false;
            return true;
        }

        // The range words: " from 1 to 5", " of at least 1", " up to 5" or nothing.
        std::string rangeWords(std::optional<double> low, std::optional<double> high)
        {
            // The words start with a blank so that they can be put straight after a noun: "a whole
            // number" with 1 and 5 gives "a whole number from 1 to 5". With no bounds the result
            // is empty, and takes() uses that to choose other words.
            if (low && high)
                return " from " + ValueCheck::numberText(*low) + " to " + ValueCheck::numberText(*high);
            if (low)
                return " of at least " + ValueCheck::numberText(*low);
            if (high)
                return " up to " + ValueCheck::numberText(*high);
            return std::string();
        }

        // The single test of whether a setting takes a value; refusal() and nearestTaken() both
        // rest on it. The kind comes from the declared value, not from the given one: the given
        // value only has to convert to that kind, so a text "5" from a file can serve a
        // whole-number setting.
        bool takesValue(const Properties& schema, const std::string& key, const Properties::Value& declared,
                        const Properties::Value& value)
        {
            // Choices go first and decide alone: a setting that has them is not tested against
            // "min", "max" or its declared kind.
            if (choicesOf(schema, key))
                return ValueCheck::choiceKey(schema, key, value).has_value();
            const Range range = rangeOf(schema, key);
            const auto inRange = [&](double d) { return range.holds(d); };
            return std::visit(
                [&](const auto& kind) -> bool {
                    using K = std::decay_t<decltype(kind)>;
                    if constexpr (std::is_same_v<K, std::monostate>)
                    {
                        // An optional whole number without a value: nothing, or a whole number.
                        std::optional<int> number;
                        // An empty optional passes before the range is asked, so "no value" is
                        // taken even when the setting has bounds.
                        return Properties::fromValue(value, number) && (!number || inRange(*number));
                    }
                    else if constexpr (std::is_same_v<K, bool>)
                    {
                        bool b = false;
                        return Properties::fromValue(value, b);
                    }
                    else if constexpr (std::is_same_v<K, int>)
                    {
                        int i = 0;
                        return Properties::fromValue(value, i) && inRange(i);
                    }
                    else if constexpr (std::is_same_v<K, uint64_t>)
                    {
                        uint64_t u = 0;
                        return Properties::fromValue(value, u) && inRange(static_cast<double>(u));
                    }
                    else if constexpr (std::is_same_v<K, double>)
                    {
                        double d = 0;
                        return Properties::fromValue(value, d) && std::isfinite(d) && inRange(d);
                    }
                    else if constexpr (std::is_same_v<K, std::string>)
                    {
                        std::string text;
                        // The text is refused only when it is empty and the setting forbids that;
                        // bounds play no part for texts.
                        return Properties::fromValue(value, text) && !(text.empty() && notEmpty(schema, key));
                    }
                    else
                        return finiteAs<K>(value, range);
                },
                declared);
        }

        // Goes through the record, not the schema, so settings that the record leaves out are no
        // refusals. The prefix is empty at the top and ends in "/" below it: key "b" in group "A"
        // is reported as "A/b". All findings are appended to the same list, a group's own keys
        // before its nested groups.
        void checkInto(const Properties& schema, const Properties& record, const std::string& prefix,
                       std::vector<ValueCheck::Refusal>& out)
        {
            for (const std::string& key : record.params())
            {
                const std::string path = prefix + key;
                const Properties::Value* value = record.value(key);
                if (!schema.hasParam(key))
                {
                    // The message lists the settings that do exist at this level, so a misspelt
                    // key can be put right from the message alone.
                    std::string known;
                    for (const std::string& k : schema.params())
                        known += (known.empty() ? "" : ", ") + k;
                    out.push_back(
                        {path, "there is no setting \"" + path + "\"" +
                                   (known.empty() ? std::string(" (it has none)")
                                                  : " (the settings" +
                                                        (prefix.empty() ? std::string() : " of \"" + prefix + "\"") +
                                                        ": " + known + ")")});
                    // An unknown key has no declared value to test against, so its one line is
                    // enough.
                    continue;
                }
                if (value)
                    if (std::optional<std::string> line = ValueCheck::refusal(schema, key, *value, path))
                        out.push_back({path, *line});
            }
            for (const Properties* sub : record.subProperties())
            {
                // Groups are matched by name. An unknown group gets one refusal for itself and
                // none for the keys in it, and a group marked with kUncheckedKeys is passed over
                // together with everything nested in it.
                const Properties* declared = schema.subProperties(sub->name());
                const std::string path = prefix + sub->name() + "/";
                if (!declared)
                    out.push_back(
                        {prefix + sub->name(), "there is no group of settings \"" + prefix + sub->name() + "\""});
                else if (!declared->attribute(ValueCheck::kUncheckedKeys))
                    checkInto(*declared, *sub, path, out);
            }
        }
    } // namespace

    // Words that complete the sentence '"key" takes ...'. The order of the tests follows
    // takesValue(), choices before kinds, so the words match what is tested; a change to one needs
    // the same change in the other. A key without a declared value gives an empty text.
    std::string ValueCheck::takes(const Properties& schema, const std::string& key)
    {
        const Properties::Value* declared = schema.value(key);
        if (!declared)
            return std::string();
        if (std::optional<Choices> choices = choicesOf(schema, key))
        {
            std::string words = "one of: ";
            for (size_t i = 0; i < choices->keys.size(); ++i)
            {
                // The label is added only where it says more than the key: keys 0 and 1 labelled
                // Off and On give "one of: 0 (Off), 1 (On)", while text choices that are their own
                // keys appear once.
                words += (i ? ", " : "") + choices->keys[i];
                if (choices->keys[i] != choices->labels[i])
                    words += " (" + choices->labels[i] + ")";
            }
            return words;
        }
        const Properties::Attributes attributes = schema.paramAttributes(key);
        const std::string range =
            rangeWords(ValueCheck::numberAttribute(attributes, "min"), ValueCheck::numberAttribute(attributes, "max"));
        // Chooses by the declared kind, as takesValue() does. What is left after the named kinds
        // is a vector or matrix, whose element count goes into the words.
        return std::visit(
            [&](const auto& kind) -> std::string {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, std::monostate>)
                    return "nothing or a whole number" + range;
                else if constexpr (std::is_same_v<K, bool>)
                    return "true or false";
                else if constexpr (std::is_same_v<K, int> || std::is_same_v<K, uint64_t>)
                    return "a whole number" + range;
                else if constexpr (std::is_same_v<K, double>)
                    return range.empty() ? std::string("a finite number") : "a number" + range;
                else if constexpr (std::is_same_v<K, std::string>)
                    return notEmpty(schema, key) ? "a text that is not empty" : "a text";
                else if (range.empty())
                    return std::to_string(K::SizeAtCompileTime) + " finite numbers separated by blanks";
                else
                    return std::to_string(K::SizeAtCompileTime) + " numbers separated by blanks, each" + range;
            },
            *declared);
    }

    std::optional<std::string> ValueCheck::refusal(const Properties& schema, const std::string& key,
                                                   const Properties::Value& value)
    {
        return refusal(schema, key, value, key);
    }

    // Gives the line that tells why the value is not taken, or nothing. Nothing also comes back
    // for a key the schema has no value for, so an empty answer does not show that the setting
    // exists; checkInto() tests that beforehand with hasParam().
    std::optional<std::string> ValueCheck::refusal(const Properties& schema, const std::string& key,
                                                   const Properties::Value& value, const std::string& shownKey)
    {
        const Properties::Value* declared = schema.value(key);
        if (!declared || takesValue(schema, key, *declared, value))
            return std::nullopt;
        return "\"" + shownKey + "\" takes " + takes(schema, key) + ", not \"" + textOf(value) + "\"";
    }

    // Nothing comes back in three cases: the key has no declared value, the value is taken as it
    // is, or no value can stand in for it. A caller that must tell the last from the others asks
    // refusal() next, as takenValues() does.
    std::optional<Properties::Value> ValueCheck::nearestTaken(const Properties& schema, const std::string& key,
                                                              const Properties::Value& value)
    {
        const Properties::Value* declared = schema.value(key);
        if (!declared || takesValue(schema, key, *declared, value))
            return std::nullopt;
        if (std::optional<Choices> choices = choicesOf(schema, key))
        {
            int64_t given = 0;
            // Only numeric choices have a distance between them; a text that matches no choice is
            // refused instead of being replaced by a guess.
            if (!choices->numeric || !Properties::fromValue(value, given))
                return std::nullopt;
            std::optional<int64_t> nearest;
            for (const std::string& k : choices->keys)
            {
                int64_t choice = 0;
                if (!Properties::fromValue(Properties::Value(k), choice))
                    return std::nullopt; // choices that are not numbers have no nearest one
                // Subtracts as doubles, since the difference of two int64_t values far apart, one
                // of them negative, could overflow.
                const auto distance = [given](int64_t c) { return given > c ? double(given) - c : double(c) - given; };
                // The strict "<" keeps the earlier choice on a tie: with keys 0 and 10, a given 5
                // is 5 away from both and becomes 0.
                if (!nearest || distance(choice) < distance(*nearest))
                    nearest = choice;
            }
            // Handed back as the text of the number, which choiceKey() matches by its numeric
            // value and not by its spelling.
            return nearest ? std::optional<Properties::Value>(Properties::Value(std::to_string(*nearest)))
                           : std::nullopt;
        }
        const Range range = rangeOf(schema, key);
        // The nearest value, of the declared kind, when that is a value the setting takes.
        const auto ifTaken = [&](const Properties::Value& candidate) -> std::optional<Properties::Value> {
            if (takesValue(schema, key, *declared, candidate))
                return candidate;
            return std::nullopt;
        };
        return std::visit(
            [&](const auto& kind) -> std::optional<Properties::Value> {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, std::monostate> || std::is_same_v<K, int> ||
                              std::is_same_v<K, uint64_t>)
                {
                    // A number beyond an int's reach (99999999999) is no value of the setting at all, as a text is
                    // not; a negative whole number is below an unsigned setting's range.
                    using Whole = std::conditional_t<std::is_same_v<K, uint64_t>, uint64_t, int>;
                    // Read as a signed 64-bit number, wider than int, so that values outside the
                    // setting's own type can still be told apart from texts.
                    int64_t whole = 0;
                    // A number the range holds was refused for another reason than its bounds, so
                    // moving it would not help: -3 for an unsigned setting without "min" ends
                    // here, while with a "min" of 0 it goes on and becomes 0.
                    if (!Properties::fromValue(value, whole) || range.holds(static_cast<double>(whole)))
                        return std::nullopt;
                    // For a range of 1 to 64, 100 passes this test and becomes 64, but 99999999999
                    // gets no nearest value.
                    if (!std::is_same_v<K, uint64_t> && (whole < std::numeric_limits<int>::min() ||
                                                         whole > std::numeric_limits<int>::max()))
                        return std::nullopt;
                    return ifTaken(Properties::Value(static_cast<Whole>(range.nearest(static_cast<double>(whole)))));
                }
                else if constexpr (std::is_same_v<K, double>)
                {
                    double d = 0;
                    // NaN is near to nothing. An infinity goes on: it becomes the bound on its
                    // side, or, where that side is open, stays infinite and is refused by ifTaken.
                    if (!Properties::fromValue(value, d) || std::isnan(d))
                        return std::nullopt;
                    return ifTaken(Properties::Value(range.nearest(d)));
                }
                else if constexpr (std::is_same_v<K, bool> || std::is_same_v<K, std::string>)
                    return std::nullopt;
                else
                {
                    K converted;
                    if (!Properties::fromValue(value, converted))
                        return std::nullopt;
                    for (int i = 0; i < K::SizeAtCompileTime; ++i)
                    {
                        if (std::isnan(converted.data()[i]))
                            return std::nullopt;
                        // Each element is moved on its own, so those already within the range keep
                        // their values.
                        converted.data()[i] = range.nearest(converted.data()[i]);
                    }
                    return ifTaken(Properties::Value(converted));
                }
            },
            *declared);
    }

    // Gives a copy of the record in which each value the schema refuses is replaced by the nearest
    // one taken or, failing that, removed, with a log line for either. Keys the schema does not
    // declare stay as they are, and so do keys without a value. Only the record's own keys are
    // gone through, not those of nested groups.
    Properties ValueCheck::takenValues(const Properties& schema, const Properties& record, const char* category)
    {
        // The loop reads the record and changes only this copy, so removing a key does not disturb
        // the list being walked.
        Properties taken(record);
        for (const std::string& key : record.params())
        {
            const Properties::Value* value = record.value(key);
            if (!value)
                continue;
            // The order matters: refusal() would also give a line for a value that can be moved
            // into range, so asking it first would remove settings that can be kept.
            if (std::optional<Properties::Value> nearest = nearestTaken(schema, key, *value))
            {
                std::string given;
                std::string used;
                Properties::fromValue(*value, given);
                Properties::fromValue(*nearest, used);
                VELTRANO_LOG(3, category, setBackLine(schema, key, given, used));
                taken.setValue(key, *nearest);
            }
            else if (std::optional<std::string> line = refusal(schema, key, *value))
            {
                VELTRANO_LOG(3, category, "Not taken: " << *line);
                taken.removeParam(key);
            }
        }
        return taken;
    }

    // Words for a value that was replaced, chosen by what the setting declares; it does not test
    // the value itself. For example, 100 on a range of 1 to 64 gives "'key' 100 is outside 1 to
    // 64; using 64."
    std::string ValueCheck::setBackLine(const Properties& schema, const std::string& key, const std::string& given,
                                        const std::string& used)
    {
        const std::string tail = "; using " + used + ".";
        if (choicesOf(schema, key))
            return "'" + key + "' " + given + " is not " + takes(schema, key) + tail;
        if (given.empty() && notEmpty(schema, key))
            return "'" + key + "' is an empty text, which it does not take" + tail;
        const Properties::Attributes attributes = schema.paramAttributes(key);
        // Shows a bound as the attribute spells it, and an absent one as the infinity of its side,
        // so a setting with only a "min" of 1 reads "outside 1 to inf".
        const auto bound = [&attributes](const char* name, const char* none) {
            const auto it = attributes.find(name);
            return it == attributes.end() ? std::string(none) : it->second;
        };
        return "'" + key + "' " + given + " is outside " + bound("min", "-inf") + " to " + bound("max", "inf") + tail;
    }

    // Builds the choices from comma-separated attributes: "values" holds the labels and "keys", if
    // present, the stored forms in the same order.
    std::vector<ValueCheck::Choice> ValueCheck::choices(int typeHint, const Properties::Attributes& attributes)
    {
        if (typeHint != ParamType::Enumeration && typeHint != ParamType::TextChoice)
            return {};
        const auto values = attributes.find("values");
        if (values == attributes.end() || values->second.empty())
            return {};
        const std::vector<std::string> labels = String::splitTrimmed(values->second, ",");
        std::vector<std::string> keys;
        if (const auto found = attributes.find("keys"); found != attributes.end())
            keys = String::splitTrimmed(found->second, ",");
        std::vector<Choice> out;
        // The keys are used only when there is one for each label; otherwise the whole list is
        // dropped, since pairing part of it could join a key to the wrong label. Three labels with
        // two keys thus become 0, 1, 2 for an enumeration, and the labels themselves for a text
        // choice.
        for (size_t i = 0; i < labels.size(); ++i)
            out.push_back({labels[i], keys.size() == labels.size() ? keys[i]
                                      : typeHint == ParamType::Enumeration ? std::to_string(i)
                                                                   : labels[i]});
        return out;
    }

    std::vector<ValueCheck::Choice> ValueCheck::choices(const Properties& schema, const std::string& key)
    {
        return choices(schema.paramType(key), schema.paramAttributes(key));
    }

    // Returns the key as the schema spells it, not as the value was given, so callers get one form
    // for each choice.
    std::optional<std::string> ValueCheck::choiceKey(const Properties& schema, const std::string& key,
                                                     const Properties::Value& value)
    {
        const std::optional<Choices> choices = choicesOf(schema, key);
        std::string text;
        if (!choices || !Properties::fromValue(value, text))
            return std::nullopt;
        for (const std::string& k : choices->keys)
        {
            if (!choices->numeric)
            {
                // Text choices must match exactly, including upper and lower case.
                if (text == k)
                    return k;
                continue;
            }
            int64_t wanted = 0;
            int64_t given = 0;
            // Enumerations compare as whole numbers, so a value held as a number and one held as
            // text find the same key.
            if (Properties::fromValue(Properties::Value(k), wanted) && Properties::fromValue(value, given) &&
                wanted == given)
                return k;
        }
        return std::nullopt;
    }

    // A missing attribute, one that is not a number and NaN all count as no bound, which leaves
    // that side of the range open.
    std::optional<double> ValueCheck::numberAttribute(const Properties::Attributes& attributes, const char* name)
    {
        const auto it = attributes.find(name);
        double d = 0;
        if (it == attributes.end() || !Properties::fromValue(Properties::Value(it->second), d) || std::isnan(d))
            return std::nullopt;
        return d;
    }

    // Prints whole numbers without a decimal part, so bounds read "1 to 5" in messages and
    // attributes.
    std::string ValueCheck::numberText(double value)
    {
        // Every whole number below 2^53 is exact in a double.
        if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
            return std::to_string(static_cast<int64_t>(value));
        return String::fromDouble(value);
    }

    // The bounds are kept as text attributes, the form numberAttribute() reads back and
    // setBackLine() shows unchanged.
    void ValueCheck::declareRange(Properties& record, const std::string& key, double min, double max)
    {
        record.setParamAttribute(key, "min", numberText(min));
        record.setParamAttribute(key, "max", numberText(max));
    }

    void ValueCheck::declareNotEmpty(Properties& record, const std::string& key)
    {
        record.setParamAttribute(key, kNotEmpty, "true");
    }

    // Writes two parallel lists: 0 "Off" and 2 "On" become values "Off, On" and keys "0, 2". A
    // label must hold no comma, because choices() splits at commas: the counts would then differ,
    // and the positions would take the place of the declared numbers.
    void ValueCheck::declareChoices(Properties& record, const std::string& key,
                                    const std::vector<std::pair<int64_t, std::string>>& choices)
    {
        std::string labels;
        std::string keys;
        for (const auto& [value, label] : choices)
        {
            labels += (labels.empty() ? "" : ", ") + label;
            keys += (keys.empty() ? "" : ", ") + std::to_string(value);
        }
        record.setParamType(key, ParamType::Enumeration);
        record.setParamAttribute(key, "values", labels);
        record.setParamAttribute(key, "keys", keys);
    }

    // Sets no "keys", so each text is both key and label as long as the setting does not already
    // carry that attribute. Here too a text must hold no comma, or it is read back as two choices.
    void ValueCheck::declareChoices(Properties& record, const std::string& key, const std::vector<std::string>& texts)
    {
        std::string labels;
        for (const std::string& text : texts)
            labels += (labels.empty() ? "" : ", ") + text;
        record.setParamType(key, ParamType::TextChoice);
        record.setParamAttribute(key, "values", labels);
    }

    // Collects every refusal instead of stopping at the first, and changes nothing in the record.
    // An empty list means that nothing was refused, which is also the answer when the schema
    // itself is marked with kUncheckedKeys.
    std::vector<ValueCheck::Refusal> ValueCheck::check(const Properties& schema, const Properties& record)
    {
        std::vector<Refusal> out;
        if (!schema.attribute(kUncheckedKeys))
            checkInto(schema, record, std::string(), out);
        return out;
    }
} // namespace Veltrano
