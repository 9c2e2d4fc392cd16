// A typed configuration parameter with a default. The value is held under a small lock of its own: worker
// threads read it (value()) while the GUI thread writes it, and a read never sees a half-written value.
// The change signal is emitted on the writing thread, outside the lock, and only when the value really
// changed; an enumeration assigned from another parameter announces itself every time (a settings page
// relies on it to refresh). A parameter owns its whole rule, held typed: a number, an optional whole number or a
// vector may have a range (setRange), whose ends every value it is given is kept within; an enumeration, a whole
// number or a text may have choices, each a value and its label (setChoices); a text or a path may take no empty
// value (setNotEmpty); a value outside them is refused, the value held staying. Either way with the one line of
// ValueCheck::setBackLine(), so that what it announces is already the value it holds, whoever set it (code, a
// record, a panel). The rule becomes the text attributes the check of typed values (ValueCheck) and the controls
// read only where the parameter writes its record. A path is a parameter like any other; its default may be none
// (ParameterForm).
#pragma once

#include "Host/config/Configurable.h"
#include "Host/config/ParameterBase.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Filesystem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Veltrano
{
    namespace ParameterRange
    {
        // The kind of a range's ends: the number itself, the whole number inside an optional, a vector's
        // elements. void for values without a range.
        template <typename T, typename = void> struct Traits
        {
            using Bound = void;
        };
        template <typename T>
        struct Traits<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
        {
            using Bound = T;
            static bool keep(T& value, T low, T high) { return ValueCheck::keepWithin(value, low, high); }
            static std::string text(T value) { return ValueCheck::numberText(static_cast<double>(value)); }
        };
        template <typename T> struct Traits<std::optional<T>, std::enable_if_t<std::is_integral_v<T>>>
        {
            using Bound = T;
            static bool keep(std::optional<T>& value, T low, T high)
            {
                return value && Traits<T>::keep(*value, low, high);
            }
            static std::string text(const std::optional<T>& value)
            {
                return value ? Traits<T>::text(*value) : std::string("nothing");
            }
        };
        template <typename V> struct VectorTraits
        {
            using Bound = double;
            static bool keep(V& value, double low, double high)
            {
                bool kept = false;
                for (int i = 0; i < V::SizeAtCompileTime; ++i)
                    kept = Traits<double>::keep(value[i], low, high) || kept;
                return kept;
            }
            static std::string text(const V& value)
            {
                std::string out;
                for (int i = 0; i < V::SizeAtCompileTime; ++i)
                    out += (i ? " " : "") + Traits<double>::text(value[i]);
                return out;
            }
        };
        template <> struct Traits<Eigen::Vector2d> : VectorTraits<Eigen::Vector2d>
        {
        };
        template <> struct Traits<Eigen::Vector3d> : VectorTraits<Eigen::Vector3d>
        {
        };
        template <typename T> constexpr bool kRanged = !std::is_void_v<typename Traits<T>::Bound>;

        struct NoRange
        {
        };
        // What a parameter keeps of its range: both ends, once given.
        template <typename T, bool = kRanged<T>> struct Store
        {
            using type = NoRange;
        };
        template <typename T> struct Store<T, true>
        {
            using Bound = typename Traits<T>::Bound;
            using type = std::optional<std::pair<Bound, Bound>>;
        };
    }

    namespace ParameterChoice
    {
        // The kind of a choice's key: a whole number for an enumeration or a whole number, the text itself for a
        // text. void for values without choices.
        template <typename T, typename = void> struct Traits
        {
            using Key = void;
        };
        template <typename T>
        struct Traits<T, std::enable_if_t<std::is_enum_v<T> || (std::is_integral_v<T> && !std::is_same_v<T, bool>)>>
        {
            using Key = int64_t;
            static constexpr int kTypeHint = ParamType::Enumeration;
            static Key key(T value) { return static_cast<Key>(value); }
            static std::string keyText(Key key) { return std::to_string(key); }
            // The key a chooser that lists the choices by position would give the choice at `position`.
            static std::string positionKey(size_t position) { return std::to_string(position); }
            static std::string text(T value) { return std::to_string(key(value)); }
        };
        template <> struct Traits<std::string>
        {
            using Key = std::string;
            static constexpr int kTypeHint = ParamType::TextChoice;
            static const std::string& key(const std::string& value) { return value; }
            static const std::string& keyText(const Key& key) { return key; }
            static std::string positionKey(size_t) { return std::string(); }
            static const std::string& text(const std::string& value) { return value; }
        };
        template <typename T> constexpr bool kChosen = !std::is_void_v<typename Traits<T>::Key>;

        // The choices a parameter holds, each its key and its label; empty when it has none.
        template <typename T, bool = kChosen<T>> struct Store
        {
            using type = ParameterRange::NoRange;
        };
        template <typename T> struct Store<T, true>
        {
            using type = std::vector<std::pair<typename Traits<T>::Key, std::string>>;
        };

        // Values that may be empty: a text and a path.
        template <typename T>
        constexpr bool kTextual = std::is_same_v<T, std::string> || std::is_same_v<T, Filesystem::Path>;
    }

    // How a parameter's value meets a record, and what its default is. Most values are stored as they are and
    // always have a default; a path is stored as its text, and its default is optional: without one
    // (setDefault(std::nullopt)) configuration() writes no default and setToDefault() keeps the value, while an
    // empty path is a default like any other.
    template <typename T> struct ParameterForm
    {
        using Stored = T;
        using Default = T;
        static const T& stored(const T& value) { return value; }
        static T fromStored(const Stored& stored) { return stored; }
        static const T* defaultOf(const Default& d) { return &d; }
    };
    template <> struct ParameterForm<Filesystem::Path>
    {
        using Stored = std::string;
        using Default = std::optional<Filesystem::Path>;
        static const std::string& stored(const Filesystem::Path& value) { return value.string(); }
        static Filesystem::Path fromStored(const std::string& stored) { return Filesystem::Path(stored); }
        static const Filesystem::Path* defaultOf(const Default& d) { return d ? &*d : nullptr; }
    };

    template <typename T>
    class Parameter : public ParameterBase
    {
    public:
        using Default = typename ParameterForm<T>::Default;

        // Value and default both become `defaultValue`.
        Parameter(std::string name, T defaultValue, Configurable* owner = nullptr)
            : ParameterBase(std::move(name), owner), m_value(defaultValue), m_default(std::move(defaultValue))
        {
        }

        T value() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_value;
        }

        // Returns whether the value changed (and was announced). A value outside the range is set to its nearer
        // end (NaN to the lower one) before it is stored; a value that is none of the choices, or an empty one
        // where the parameter takes none, is refused and the value held stays. Either with one warning.
        bool setValue(const T& value)
        {
            T taken = value;
            bool refused = false;
            bool setBack = false;
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                refused = !takesLocked(value);
                if (refused)
                    taken = m_value;
                else if constexpr (ParameterRange::kRanged<T>)
                    if (m_range)
                        setBack = ParameterRange::Traits<T>::keep(taken, m_range->first, m_range->second);
                changed = !equal(m_value, taken);
                if (changed)
                    m_value = taken;
            }
            if (refused || setBack)
                warnSetBack(text(value), text(taken));
            if (changed)
                announceChange();
            return changed;
        }

        // The values the parameter holds, from `low` to `high` (for a vector: each element), kept by setValue().
        // Given while the owner is built; a value held outside it is set back at once.
        template <typename U = T, typename Bound = typename ParameterRange::Traits<U>::Bound>
        void setRange(Bound low, Bound high)
        {
            static_assert(ParameterRange::kRanged<U>, "only numbers and vectors of numbers have a range");
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_range = std::make_pair(low, high);
            }
            setValue(value());
        }

        // The values the parameter holds, each with the label a chooser shows for it, in the order a chooser
        // lists them; setValue() refuses any other value. Given while the owner is built. A label holds no comma
        // (the record lists them separated by commas).
        template <typename U = T> void setChoices(const std::vector<std::pair<U, std::string>>& choices)
        {
            static_assert(ParameterChoice::kChosen<U>, "only enumerations, whole numbers and texts have choices");
            setChoiceTypeHint(ParameterChoice::Traits<U>::kTypeHint);
            ChoiceStore held;
            for (const auto& [value, label] : choices)
                held.emplace_back(ParameterChoice::Traits<U>::key(value), label);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_choices = std::move(held);
        }

        // The parameter takes no empty text or path: setValue() refuses an empty value. Given while the owner is
        // built.
        template <typename U = T> void setNotEmpty()
        {
            static_assert(ParameterChoice::kTextual<U>, "only texts and paths can be empty");
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notEmpty = true;
        }

        Parameter& operator=(const T& value)
        {
            setValue(value);
            return *this;
        }

        // Copies value, default, attributes, type hint and rule; the name and the owner stay.
        Parameter& operator=(const Parameter& other)
        {
            assignFrom(other);
            return *this;
        }

        Default defaultValue() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_default;
        }
        void setDefault(Default value)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_default = std::move(value);
        }

        void configure(const Properties& record) override
        {
            auto key = presentKey(record);
            typename ParameterForm<T>::Stored v{};
            if (key && record.param(*key, v))
                setValue(ParameterForm<T>::fromStored(v));
        }

        void configuration(Properties& record) const override
        {
            T v;
            Default d;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                v = m_value;
                d = m_default;
            }
            const T* written = storeDefault() ? ParameterForm<T>::defaultOf(d) : nullptr;
            if (written)
                record.setParam(name(), ParameterForm<T>::stored(v), ParameterForm<T>::stored(*written));
            else
                record.setParam(name(), ParameterForm<T>::stored(v));
            writeMetadata(record);
        }

        // A parameter without a default (a path's may be none) keeps its value.
        void setToDefault() override
        {
            const Default d = defaultValue();
            if (const T* value = ParameterForm<T>::defaultOf(d))
                setValue(*value);
        }

        bool assignFrom(const ParameterBase& other) override
        {
            auto* o = dynamic_cast<const Parameter*>(&other);
            if (!o)
                return false;
            if (o == this)
                return true;
            T v;
            Default d;
            RangeStore range;
            ChoiceStore choices;
            bool notEmpty = false;
            {
                std::lock_guard<std::mutex> lock(o->m_mutex);
                v = o->m_value;
                d = o->m_default;
                range = o->m_range;
                choices = o->m_choices;
                notEmpty = o->m_notEmpty;
            }
            assignMetadata(*o);
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                changed = !equal(m_value, v);
                m_value = v;
                m_default = d;
                m_range = range;
                m_choices = std::move(choices);
                m_notEmpty = notEmpty;
            }
            if (changed || std::is_enum_v<T>)
                announceChange();
            return true;
        }

    protected:
        void writeRule(std::map<std::string, std::string>& out) const override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if constexpr (ParameterRange::kRanged<T>)
                if (m_range)
                {
                    using Bound = typename ParameterRange::Traits<T>::Bound;
                    out["min"] = ParameterRange::Traits<Bound>::text(m_range->first);
                    out["max"] = ParameterRange::Traits<Bound>::text(m_range->second);
                }
            if constexpr (ParameterChoice::kChosen<T>)
                if (!m_choices.empty())
                {
                    // The keys only where a reader could not tell them from the labels' places (an enumeration)
                    // or the labels themselves (a text): the form records have always had.
                    std::string labels;
                    std::string keys;
                    bool ownKeys = false;
                    for (size_t i = 0; i < m_choices.size(); ++i)
                    {
                        const std::string key = ParameterChoice::Traits<T>::keyText(m_choices[i].first);
                        const std::string& label = m_choices[i].second;
                        const std::string implied = ParameterChoice::Traits<T>::kTypeHint == ParamType::Enumeration
                                                        ? ParameterChoice::Traits<T>::positionKey(i)
                                                        : label;
                        ownKeys = ownKeys || key != implied;
                        labels += (i ? ", " : "") + label;
                        keys += (i ? ", " : "") + key;
                    }
                    out["values"] = labels;
                    if (ownKeys)
                        out["keys"] = keys;
                }
            if constexpr (ParameterChoice::kTextual<T>)
                if (m_notEmpty)
                    out[ValueCheck::kNotEmpty] = "true";
        }

    private:
        static bool equal(const T& a, const T& b)
        {
            if constexpr (std::is_floating_point_v<T>)
                return a == b || (a != a && b != b);  // NaN stays NaN: no change
            else
                return a == b;
        }

        // Whether the value is one of the choices and, where the parameter takes no empty value, not empty;
        // m_mutex held.
        bool takesLocked(const T& value) const
        {
            if constexpr (ParameterChoice::kChosen<T>)
                if (!m_choices.empty() &&
                    std::none_of(m_choices.begin(), m_choices.end(), [&value](const auto& choice) {
                        return choice.first == ParameterChoice::Traits<T>::key(value);
                    }))
                    return false;
            if constexpr (ParameterChoice::kTextual<T>)
                if (m_notEmpty && value.empty())
                    return false;
            return true;
        }

        // The value as the warning names it.
        static std::string text(const T& value)
        {
            if constexpr (ParameterRange::kRanged<T>)
                return ParameterRange::Traits<T>::text(value);
            else if constexpr (ParameterChoice::kChosen<T>)
                return ParameterChoice::Traits<T>::text(value);
            else if constexpr (std::is_same_v<T, Filesystem::Path>)
                return value.string();
            else
                return std::string();
        }

        using RangeStore = typename ParameterRange::Store<T>::type;
        using ChoiceStore = typename ParameterChoice::Store<T>::type;

        mutable std::mutex m_mutex;
        T m_value;  // guarded by m_mutex
        Default m_default; // guarded by m_mutex
        RangeStore m_range; // guarded by m_mutex
        ChoiceStore m_choices; // guarded by m_mutex
        bool m_notEmpty = false; // guarded by m_mutex
    };
}
