// The identity of a tracked instrument: its ID (the key that orders instruments everywhere), the model
// number and the display name. Plain value type.
#pragma once

#include <string>

namespace Veltrano
{
    class TrackerID
    {
    public:
        TrackerID() = default;
        TrackerID(std::string id, std::string modelNumber, std::string name)
            : m_id(std::move(id)), m_modelNumber(std::move(modelNumber)), m_name(std::move(name))
        {
        }

        const std::string& ID() const { return m_id; }
        // Reads "ID|model|name" (missing parts empty; a name may itself hold "|").
        static TrackerID fromIDModelNameString(const std::string& text);
        const std::string& modelNumber() const { return m_modelNumber; }
        const std::string& name() const { return m_name; }
        void setName(const std::string& name) { m_name = name; }

        bool operator==(const TrackerID& o) const
        {
            return m_id == o.m_id && m_modelNumber == o.m_modelNumber && m_name == o.m_name;
        }
        bool operator!=(const TrackerID& o) const { return !(*this == o); }

    private:
        std::string m_id;
        std::string m_modelNumber;
        std::string m_name;
    };
}
