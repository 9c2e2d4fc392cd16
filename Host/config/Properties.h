// A named record of typed parameters, attributes and ordered sub-records: the configuration format of every
// configurable object. Parameters keep their insertion order. param() converts between the stored and the
// requested type (an int read as uint16 or double, a text read as a number or flag as ValueText reads it) and
// writes its target only on success. toText()/fromText() give a text form that round-trips every value, NaN and
// infinities included. Looking a key up takes constant time. Not synchronised: one thread uses a record at a time. Copies are deep.
#pragma once

#include "Host/config/ValueText.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Veltrano
{
    // The type hint a record notes beside a value, by the numbers stored files hold.
    namespace ParamType
    {
        enum : int
        {
            NoHint = 0,
            Enumeration = 8, // a whole number that is one of its "keys" (or of its labels' positions)
            TextChoice = 9,  // a text that is one of its "keys" (or of its labels)
        };
    }

    class Properties
    {
    public:
        // The stored value of a parameter. std::monostate is an explicitly empty value (an optional int
        // without a value), which is not the same as a missing key.
        using Value = std::variant<std::monostate, bool, int, uint64_t, double, std::string, Eigen::Vector2d,
                                   Eigen::Vector3d, Eigen::Matrix4d>;
        using Attributes = std::map<std::string, std::string>;

        explicit Properties(std::string name = "");
        Properties(const Properties& other);
        Properties(Properties&& other) noexcept;
        Properties& operator=(const Properties& other);
        Properties& operator=(Properties&& other) noexcept;
        ~Properties();

        const std::string& name() const { return m_name; }
        void setName(std::string name) { m_name = std::move(name); }

        // Keys holding "/" address a parameter inside sub-records: "Roi/x" is the parameter "x" of the sub-record
        // "Roi". setParam and setValue create missing sub-records on the way (the first of each name is used);
        // param, hasParam and value read the leaf from the first sub-record at that path that holds it.

        // Sets (or replaces, keeping its position) the value of a key. Supported T: bool, integral and
        // enumeration types, float and double, texts, Eigen 2- and 3-vectors and 4x4 matrices of double, and
        // std::optional<int> (no value stores the explicitly empty value).
        template <typename T>
        void setParam(const std::string& key, const T& value)
        {
            setValue(key, toValue(value), std::nullopt);
        }
        // As above, and records the parameter's default next to the value.
        template <typename T>
        void setParam(const std::string& key, const T& value, const T& defaultValue)
        {
            setValue(key, toValue(value), toValue(defaultValue));
        }
        void setValue(const std::string& key, Value value, std::optional<Value> defaultValue = std::nullopt);
        // Sets the parameter of exactly this key in this record, "/" or not (the text form and copies keep keys
        // as they are).
        void setEntry(const std::string& key, Value value, std::optional<Value> defaultValue = std::nullopt);

        // Reads a key into `out` when it is present and its value converts to T; otherwise returns false and
        // leaves `out` untouched. Integral targets refuse values out of their range and non-integral numbers.
        template <typename T>
        bool param(const std::string& key, T& out) const
        {
            const Value* v = value(key);
            return v && fromValue(*v, out);
        }

        bool hasParam(const std::string& key) const { return value(key) != nullptr; }
        // The stored value, or null when the key is missing.
        const Value* value(const std::string& key) const;
        std::optional<Value> defaultValue(const std::string& key) const;
        bool removeParam(const std::string& key);
        // The keys, in insertion order.
        std::vector<std::string> params() const;
        // Every parameter's path: its own key, then each sub-record's as "name/key", recursively.
        std::vector<std::string> paramsRecursive() const;

        // The type hint of a parameter (ParamType; stored files hold its number).
        void setParamType(const std::string& key, int type);
        int paramType(const std::string& key) const;

        // Attributes of one parameter ("label", "tooltip", "min", "max", "values", ...). They may exist for a
        // key without a value.
        void setParamAttributes(const std::string& key, const Attributes& attributes);
        // The text form: "name: 'text'" pairs separated by commas ("values: 'A, B', keys: '0, 1'"). The texts
        // keep their blanks; a text runs to the next quote. Replaces the key's attributes as the map form does;
        // a malformed text sets what was read before the fault.
        void setParamAttributes(const std::string& key, const std::string& text);
        void setParamAttribute(const std::string& key, const std::string& attribute, const std::string& text);
        Attributes paramAttributes(const std::string& key) const;

        // Attributes of the record itself (e.g. "label" = "Stream", the title of a settings page).
        void setAttribute(const std::string& attribute, const std::string& text) { m_attributes[attribute] = text; }
        std::optional<std::string> attribute(const std::string& attribute) const;
        const Attributes& attributes() const { return m_attributes; }

        // Every sub-record, in order. The pointers stay valid until the sub-record is removed or the record is
        // cleared, assigned or destroyed.
        std::vector<Properties*> subProperties() const;
        // The first sub-record of that name; with `create`, a new one is appended when there is none.
        Properties* subProperties(const std::string& name, bool create = false);
        const Properties* subProperties(const std::string& name) const;
        // Every sub-record at a path of names separated by "/" ("A/B": each sub-record "B" of each sub-record "A"),
        // in order, depth first; a name without "/" gives every sub-record of that name. Empty for an empty
        // path.
        std::vector<Properties*> subPropertiesAll(const std::string& path) const;
        // Appends a new sub-record of that name. Null for an empty name.
        Properties* addSubProperties(const std::string& name);
        // Appends a copy of a record as a sub-record and returns it.
        Properties* addSubProperties(const Properties& record);

        // Merges another record into this one: its values, types and attributes overwrite those of equal keys,
        // its record attributes overwrite equal names, and copies of its sub-records are appended.
        void copyFrom(const Properties& other);
        // Removes every value, type, attribute and sub-record; the name stays.
        void clear();
        // True when the record holds no value, no attribute of its own or of a parameter, and no sub-record.
        bool isEmpty() const;

        // Deep comparison of names, values (NaN equals NaN), defaults, types, attributes and sub-records in
        // order. The order of parameters is not compared.
        bool operator==(const Properties& other) const;
        bool operator!=(const Properties& other) const { return !(*this == other); }

        // The text form (ours; nothing else reads it):
        //   properties "<name>"
        //   {
        //     attribute "<name>" "<text>"
        //     param "<key>" <value> [default <value>] [type <int>]
        //     paramattribute "<key>" "<name>" "<text>"
        //     properties "<sub-record>" { ... }
        //   }
        // where <value> is one of: empty | bool true|false | int <n> | uint64 <n> | double <x> |
        // string "<text>" | vec2 <x> <y> | vec3 <x> <y> <z> | mat4 <16 numbers, column-major>.
        // Texts are quoted with the escapes \" \\ \n \r \t \xHH (control bytes and every byte outside a well-formed
        // UTF-8 sequence as \xHH, so the text is always valid UTF-8; other bytes as they are);
        // doubles are written in their shortest exact form, with nan, inf and -inf.
        std::string toText() const;
        // Parses toText() output. Empty when the text is not a complete, well-formed record.
        static std::optional<Properties> fromText(const std::string& text);

        // Conversions used by setParam and param; public for the parameters of Host/config.
        template <typename T>
        static Value toValue(const T& v);
        template <typename T>
        static bool fromValue(const Value& v, T& out);

    private:
        struct Entry
        {
            std::string key;
            Value value;
            std::optional<Value> defaultValue;
            int type = 0;
        };

        Entry* find(const std::string& key);
        const Entry* find(const std::string& key) const;

        static std::optional<std::string> asText(const Value& v);
        static std::optional<double> asDouble(const Value& v);
        // An exact integer held by v (bool, int, uint64, an integral double, or a text of one) as sign and
        // magnitude; false for anything else.
        static bool asIntegral(const Value& v, bool& isNegative, uint64_t& magnitude);
        // The numbers of a blank-separated text; empty when any item is not a number.
        static std::vector<double> parseNumbers(const std::string& text);
        template <int N>
        static bool asDoubles(const Value& v, double* out);

        std::string m_name;
        std::vector<Entry> m_entries;
        // The position of each key in m_entries: settings groups hold tens of thousands of keys, and reading
        // them one by one must not search them all each time.
        std::unordered_map<std::string, size_t> m_index;
        std::map<std::string, Attributes> m_paramAttributes;
        Attributes m_attributes;
        std::vector<std::unique_ptr<Properties>> m_sub;
    };

    template <typename T>
    Properties::Value Properties::toValue(const T& v)
    {
        using U = std::decay_t<T>;
        if constexpr (std::is_same_v<U, bool>)
            return Value(v);
        else if constexpr (std::is_enum_v<U>)
            return Value(static_cast<int>(v));
        else if constexpr (std::is_integral_v<U>)
        {
            if constexpr (std::is_signed_v<U>)
            {
                if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                    return Value(static_cast<int>(v));
                if (v >= 0)
                    return Value(static_cast<uint64_t>(v));
                return Value(static_cast<double>(v));
            }
            else
            {
                if (v <= static_cast<std::make_unsigned_t<int>>(std::numeric_limits<int>::max()) && sizeof(U) < 8)
                    return Value(static_cast<int>(v));
                return Value(static_cast<uint64_t>(v));
            }
        }
        else if constexpr (std::is_floating_point_v<U>)
            return Value(static_cast<double>(v));
        else if constexpr (std::is_convertible_v<U, std::string>)
            return Value(std::string(v));
        else if constexpr (std::is_same_v<U, std::optional<int>>)
            return v ? Value(*v) : Value(std::monostate{});
        else if constexpr (std::is_same_v<U, Eigen::Vector2d> || std::is_same_v<U, Eigen::Vector3d> ||
                           std::is_same_v<U, Eigen::Matrix4d>)
            return Value(v);
        else
            static_assert(sizeof(U) == 0, "Properties cannot store this type");
    }

    template <int N>
    bool Properties::asDoubles(const Value& v, double* out)
    {
        const double* src = nullptr;
        if constexpr (N == 2)
        {
            if (auto p = std::get_if<Eigen::Vector2d>(&v))
                src = p->data();
        }
        else if constexpr (N == 3)
        {
            if (auto p = std::get_if<Eigen::Vector3d>(&v))
                src = p->data();
        }
        else if constexpr (N == 16)
        {
            if (auto p = std::get_if<Eigen::Matrix4d>(&v))
                src = p->data();
        }
        if (src)
        {
            for (int i = 0; i < N; ++i)
                out[i] = src[i];
            return true;
        }
        return false;
    }

    template <typename T>
    bool Properties::fromValue(const Value& v, T& out)
    {
        using U = std::decay_t<T>;
        if constexpr (std::is_same_v<U, bool>)
        {
            if (auto b = std::get_if<bool>(&v))
                return out = *b, true;
            if (auto t = std::get_if<std::string>(&v))
            {
                const std::optional<bool> flag = ValueText::flag(*t);
                return flag ? (out = *flag, true) : false;
            }
            bool negative = false;
            uint64_t magnitude = 0;
            if (!std::holds_alternative<double>(v) && asIntegral(v, negative, magnitude))
                return out = magnitude != 0, true;
            return false;
        }
        else if constexpr (std::is_enum_v<U>)
        {
            int i = 0;
            if (!fromValue(v, i))
                return false;
            out = static_cast<U>(i);
            return true;
        }
        else if constexpr (std::is_integral_v<U>)
        {
            bool negative = false;
            uint64_t magnitude = 0;
            if (!asIntegral(v, negative, magnitude))
                return false;
            if (negative)
            {
                if constexpr (std::is_signed_v<U>)
                {
                    // magnitude of the most negative value is max + 1
                    if (magnitude > static_cast<uint64_t>(std::numeric_limits<U>::max()) + 1)
                        return false;
                    out = static_cast<U>(-static_cast<int64_t>(magnitude - 1) - 1);
                    return true;
                }
                else
                    return false;
            }
            if (magnitude > static_cast<uint64_t>(std::numeric_limits<U>::max()))
                return false;
            out = static_cast<U>(magnitude);
            return true;
        }
        else if constexpr (std::is_floating_point_v<U>)
        {
            auto d = asDouble(v);
            if (!d)
                return false;
            out = static_cast<U>(*d);
            return true;
        }
        else if constexpr (std::is_same_v<U, std::string>)
        {
            auto t = asText(v);
            if (!t)
                return false;
            out = std::move(*t);
            return true;
        }
        else if constexpr (std::is_same_v<U, std::optional<int>>)
        {
            if (std::holds_alternative<std::monostate>(v))
                return out = std::nullopt, true;
            int i = 0;
            if (!fromValue(v, i))
                return false;
            out = i;
            return true;
        }
        else if constexpr (std::is_same_v<U, Eigen::Vector2d> || std::is_same_v<U, Eigen::Vector3d> ||
                           std::is_same_v<U, Eigen::Matrix4d>)
        {
            constexpr int n = static_cast<int>(U::SizeAtCompileTime);
            U result;
            if (asDoubles<n>(v, result.data()))
                return out = result, true;
            // A text of n numbers separated by blanks (as a settings file may hold it).
            if (auto t = std::get_if<std::string>(&v))
            {
                auto numbers = parseNumbers(*t);
                if (static_cast<int>(numbers.size()) != n)
                    return false;
                for (int i = 0; i < n; ++i)
                    result.data()[i] = numbers[i];
                out = result;
                return true;
            }
            return false;
        }
        else
        {
            static_assert(sizeof(U) == 0, "Properties cannot convert to this type");
            return false;
        }
    }
}
