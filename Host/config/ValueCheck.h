// ValueCheck: whether a value someone typed is one a setting takes, judged by what the setting declares in a
// record as configuration() writes it (the schema): the kind of its stored value (true or false, a whole number,
// a number, a text, a vector or matrix of numbers), its "min" and "max" attributes (for a vector: of each element),
// for a text its "notEmpty" attribute and, for a choice (ParamType::Enumeration or TextChoice with a "values"
// attribute), its keys. Numbers must be finite. Every entry point for typed values (the job
// language, the generic panel, the settings file) asks here, so that they refuse alike and say alike what a
// setting takes.
#pragma once

#include "Host/config/Properties.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Veltrano
{
    class ValueCheck
    {
    public:
        // A record attribute of a schema, or of one of its sub-records, whose keys belong to something the schema
        // cannot list (the settings of an algorithm chosen at run time): its keys are not checked.
        static constexpr const char* kUncheckedKeys = "uncheckedKeys";

        struct Refusal
        {
            std::string path; // the key, inside sub-records as "A/B/key"
            std::string line; // one line naming the setting and what it takes
        };

        // Nullopt when the parameter `key` of `schema` takes `value`; else one line: "\"fps\" takes a number from
        // 0.001 to 1000, not \"nan\"". A key the schema does not hold takes anything.
        static std::optional<std::string> refusal(const Properties& schema, const std::string& key,
                                                  const Properties::Value& value);
        // The same, with the setting named `shownKey` in the line (its path inside sub-records, say).
        static std::optional<std::string> refusal(const Properties& schema, const std::string& key,
                                                  const Properties::Value& value, const std::string& shownKey);
        // For a value that the parameter `key` refuses only because it lies outside its range (a number of its kind,
        // for a vector each element, beyond "min" or "max", an infinity included where that end is declared; a
        // whole number that is none of an enumeration's whole-number keys): the nearest value it takes. Nullopt
        // for any other value (NaN, text, a fraction for a whole number).
        static std::optional<Properties::Value> nearestTaken(const Properties& schema, const std::string& key,
                                                             const Properties::Value& value);
        // The values of `record` as the schema takes them (its own keys, not its sub-records'): a number outside its
        // range is set to the nearest value it takes (nearestTaken()), any other value the schema refuses is
        // removed, each logged once (level 3, `category`: the set-back line, or "Not taken: " and the refusal).
        // Keys the schema does not hold stay. For an object that reads keys itself, so that what reaches it by any
        // way stays within what it declares.
        static Properties takenValues(const Properties& schema, const Properties& record, const char* category);

        // The one clamp of a value into [low, high]: sets it to the nearer end when it lies outside (NaN: the
        // lower end) and returns true when it did. A parameter keeps its range with it, and nearestTaken() finds
        // the nearest value a setting takes with it.
        template <typename T> static bool keepWithin(T& value, T low, T high)
        {
            if (value > high)
                value = high;
            else if (!(value >= low))
                value = low;
            else
                return false;
            return true;
        }

        // The one line of a value set back into what the parameter `key` of `schema` takes, or refused where the
        // setting keeps what it held: "'fps' 2000 is outside 0 to 1000; using 1000." (the ends are the attributes
        // "min" and "max", -inf or inf when missing), for a choice "'mode' 7 is not one of: 0 (File), 1 (Device);
        // using 1.", for an empty text where the setting takes none "'Host' is an empty text, which it does not
        // take; using 127.0.0.1.".
        static std::string setBackLine(const Properties& schema, const std::string& key, const std::string& given,
                                       const std::string& used);

        // The attribute of a text setting that takes no empty text.
        static constexpr const char* kNotEmpty = "notEmpty";

        struct Choice
        {
            std::string label; // what a chooser shows
            std::string key;   // the value the setting holds for it
        };
        // The choices a setting of ParamType::Enumeration or ParamType::TextChoice declares: its "values", each
        // standing for the "keys" entry at its place when as many keys are given, else for its position (an
        // enumeration) or for itself (a text choice). Empty for any other setting.
        static std::vector<Choice> choices(int typeHint, const Properties::Attributes& attributes);
        // The same for the parameter `key` of `schema`.
        static std::vector<Choice> choices(const Properties& schema, const std::string& key);
        // The key of the choice of the parameter `key` of `schema` that `value` names, read as the setting reads
        // it (an enumeration's key as a whole number, however it is spelled: "1.0", "1e0" and "+1" name "1"; a
        // text choice's exactly); nullopt when it names none, or the parameter declares no choices. Whether a
        // setting takes a value and which item a chooser selects for it are both this answer.
        static std::optional<std::string> choiceKey(const Properties& schema, const std::string& key,
                                                    const Properties::Value& value);

        // What the parameter `key` of `schema` takes, in words ("a whole number from 0 to 2", "true or false",
        // "one of: Slow, Fast"); empty for a key the schema does not hold.
        static std::string takes(const Properties& schema, const std::string& key);
        // Every value of `record` against the schema, sub-records included (a sub-record is checked against the
        // schema's first of its name): a key the schema does not hold, or a sub-record it has none of, is refused
        // as unknown. In the record's order; empty when everything is taken.
        static std::vector<Refusal> check(const Properties& schema, const Properties& record);

        // The attribute `name` ("min", "max") as a number; none when it is missing, no number or NaN.
        static std::optional<double> numberAttribute(const Properties::Attributes& attributes, const char* name);

        // A number as the lines name it: whole numbers in full (100000, not 1e+05), others in their shortest
        // exact form.
        static std::string numberText(double value);

        // Declares the range of a key of `record` as its "min" and "max" attributes (shortest texts), for keys an
        // object writes itself rather than through a parameter.
        static void declareRange(Properties& record, const std::string& key, double min, double max);
        // Declares that a text key of `record` takes no empty text (a folder, a host name), for keys an object
        // writes itself.
        static void declareNotEmpty(Properties& record, const std::string& key);
        // Declares an enumeration key of `record` by its whole-number values, each with its label, for keys an
        // object writes itself.
        static void declareChoices(Properties& record, const std::string& key,
                                   const std::vector<std::pair<int64_t, std::string>>& choices);
        // Declares a text key of `record` that takes one of `texts`, each its own label, for keys an object writes
        // itself.
        static void declareChoices(Properties& record, const std::string& key, const std::vector<std::string>& texts);
    };
}
