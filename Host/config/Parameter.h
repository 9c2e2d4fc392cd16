// A typed configuration parameter with a default. The value is held under a small lock of its own: worker
// threads read it (value()) while the GUI thread writes it, and a read never sees a half-written value.
// The change signal is emitted on the writing thread, outside the lock, and only when the value really
// changed; an enumeration assigned from another parameter announces itself every time (a settings page
// relies on it to refresh). A number, an optional whole number or a vector may have a range (setRange): the
// parameter declares it (the attributes "min" and "max" that the check of typed values reads) and keeps every
// value it is given within it, so that what it announces is already the value it holds. A path is a parameter
// like any other; its default may be none (ParameterForm).
#pragma once

#include "Host/config/Configurable.h"
#include "Host/config/ParameterBase.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Filesystem.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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
        // end (NaN to the lower one) before it is stored, with one warning.
        bool setValue(const T& value)
        {
            T taken = value;
            bool setBack = false;
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if constexpr (ParameterRange::kRanged<T>)
                    if (m_range)
                        setBack = ParameterRange::Traits<T>::keep(taken, m_range->first, m_range->second);
                changed = !equal(m_value, taken);
                if (changed)
                    m_value = taken;
            }
            if constexpr (ParameterRange::kRanged<T>)
                if (setBack)
                    warnSetBack(ParameterRange::Traits<T>::text(value), ParameterRange::Traits<T>::text(taken));
            if (changed)
                announceChange();
            return changed;
        }

        // The values the parameter holds, from `low` to `high` (for a vector: each element): declared as the
        // attributes "min" and "max" and kept by setValue(). Given while the owner is built; a value held outside
        // it is set back at once.
        template <typename U = T, typename Bound = typename ParameterRange::Traits<U>::Bound>
        void setRange(Bound low, Bound high)
        {
            static_assert(ParameterRange::kRanged<U>, "only numbers and vectors of numbers have a range");
            setAttribute("min", ParameterRange::Traits<Bound>::text(low));
            setAttribute("max", ParameterRange::Traits<Bound>::text(high));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_range = std::make_pair(low, high);
            }
            setValue(value());
        }

        // Whether setValue() would keep `value` as it is given (always, without a range): for a setter that refuses
        // what lies outside rather than setting it back.
        bool withinRange(const T& value) const
        {
            if constexpr (ParameterRange::kRanged<T>)
            {
                T kept = value;
                std::lock_guard<std::mutex> lock(m_mutex);
                return !m_range || !ParameterRange::Traits<T>::keep(kept, m_range->first, m_range->second);
            }
            else
                return true;
        }

        Parameter& operator=(const T& value)
        {
            setValue(value);
            return *this;
        }

        // Copies value, default and attributes; the name and the owner stay.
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
            {
                std::lock_guard<std::mutex> lock(o->m_mutex);
                v = o->m_value;
                d = o->m_default;
                range = o->m_range;
            }
            setAttributes(o->attributes());
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                changed = !equal(m_value, v);
                m_value = v;
                m_default = d;
                m_range = range;
            }
            if (changed || std::is_enum_v<T>)
                announceChange();
            return true;
        }

    private:
        static bool equal(const T& a, const T& b)
        {
            if constexpr (std::is_floating_point_v<T>)
                return a == b || (a != a && b != b);  // NaN stays NaN: no change
            else
                return a == b;
        }

        using RangeStore = typename ParameterRange::Store<T>::type;

        mutable std::mutex m_mutex;
        T m_value;  // guarded by m_mutex
        Default m_default; // guarded by m_mutex
        RangeStore m_range; // guarded by m_mutex
    };
}
