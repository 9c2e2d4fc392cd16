// A typed configuration parameter with a default. The value is held under a small lock of its own: worker
// threads read it (value()) while the GUI thread writes it, and a read never sees a half-written value.
// The change signal is emitted on the writing thread, outside the lock, and only when the value really
// changed; an enumeration assigned from another parameter announces itself every time (a settings page
// relies on it to refresh).
#pragma once

#include "Host/config/Configurable.h"
#include "Host/config/ParameterBase.h"
#include "Host/config/Properties.h"
#include "Host/core/Filesystem.h"

#include <mutex>
#include <optional>
#include <type_traits>

namespace Veltrano
{
    template <typename T>
    class Parameter : public ParameterBase
    {
    public:
        Parameter(std::string name, T defaultValue, Configurable* owner = nullptr)
            : ParameterBase(std::move(name), owner), m_value(defaultValue), m_default(std::move(defaultValue))
        {
        }

        T value() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_value;
        }

        // Returns whether the value changed (and was announced).
        bool setValue(const T& value)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (equal(m_value, value))
                    return false;
                m_value = value;
            }
            announceChange();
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

        T defaultValue() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_default;
        }
        void setDefault(const T& value)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_default = value;
        }

        void configure(const Properties& record) override
        {
            auto key = presentKey(record);
            T v{};
            if (key && record.param(*key, v))
                setValue(v);
        }

        void configuration(Properties& record) const override
        {
            T v, d;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                v = m_value;
                d = m_default;
            }
            if (storeDefault())
                record.setParam(name(), v, d);
            else
                record.setParam(name(), v);
            writeMetadata(record);
        }

        void setToDefault() override { setValue(defaultValue()); }

        // From now on a number set outside the declared "min" and "max" (NaN included), by any way, is set back
        // to the nearer end with one warning (ParameterBase::boundFor): the second line behind the check of
        // typed values, for code that sets the value directly.
        void keepWithinRange(const char* category)
        {
            static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "only numbers have a range");
            signalValueChanged.connect([this, category] {
                if (const std::optional<double> bound = boundFor(static_cast<double>(value()), category))
                    setValue(static_cast<T>(*bound));
            });
        }

        bool assignFrom(const ParameterBase& other) override
        {
            auto* o = dynamic_cast<const Parameter*>(&other);
            if (!o)
                return false;
            if (o == this)
                return true;
            T v, d;
            {
                std::lock_guard<std::mutex> lock(o->m_mutex);
                v = o->m_value;
                d = o->m_default;
            }
            setAttributes(o->attributes());
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                changed = !equal(m_value, v);
                m_value = v;
                m_default = d;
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

        mutable std::mutex m_mutex;
        T m_value;  // guarded by m_mutex
        T m_default;  // guarded by m_mutex
    };

    // A path parameter. Its default is optional: without one (setDefault(std::nullopt)) configuration() writes
    // no default, while an empty text is a default like any other and is written. Paths are stored in records
    // as their text.
    template <>
    class Parameter<Filesystem::Path> : public ParameterBase
    {
    public:
        using Path = Filesystem::Path;

        // Value and default both become `defaultValue`.
        Parameter(std::string name, const Path& defaultValue, Configurable* owner = nullptr)
            : ParameterBase(std::move(name), owner), m_value(defaultValue), m_default(defaultValue)
        {
        }

        Path value() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_value;
        }

        // Returns whether the value changed (and was announced).
        bool setValue(const Path& value)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_value == value)
                    return false;
                m_value = value;
            }
            announceChange();
            return true;
        }

        Parameter& operator=(const Path& value)
        {
            setValue(value);
            return *this;
        }

        Parameter& operator=(const Parameter& other)
        {
            assignFrom(other);
            return *this;
        }

        std::optional<Path> defaultValue() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_default;
        }
        void setDefault(std::optional<Path> value)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_default = std::move(value);
        }

        void configure(const Properties& record) override
        {
            auto key = presentKey(record);
            std::string text;
            if (key && record.param(*key, text))
                setValue(Path(text));
        }

        void configuration(Properties& record) const override
        {
            Path v;
            std::optional<Path> d;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                v = m_value;
                d = m_default;
            }
            if (d)
                record.setParam(name(), v.string(), d->string());
            else
                record.setParam(name(), v.string());
            writeMetadata(record);
        }

        // Without a default the value stays.
        void setToDefault() override
        {
            if (auto d = defaultValue())
                setValue(*d);
        }

        bool assignFrom(const ParameterBase& other) override
        {
            auto* o = dynamic_cast<const Parameter*>(&other);
            if (!o)
                return false;
            if (o == this)
                return true;
            Path v;
            std::optional<Path> d;
            {
                std::lock_guard<std::mutex> lock(o->m_mutex);
                v = o->m_value;
                d = o->m_default;
            }
            setAttributes(o->attributes());
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                changed = !(m_value == v);
                m_value = v;
                m_default = d;
            }
            if (changed)
                announceChange();
            return true;
        }

    private:
        mutable std::mutex m_mutex;
        Path m_value;                 // guarded by m_mutex
        std::optional<Path> m_default; // guarded by m_mutex
    };
}
