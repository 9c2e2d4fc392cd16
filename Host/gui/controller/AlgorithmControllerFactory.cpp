/*
 * Answers which data controllers a factory offers from two member lists: creators, called to probe
 * a data list, and type entries, which are only read.
 */
#include "Host/gui/controller/AlgorithmControllerFactory.h"

namespace Veltrano
{
    AlgorithmControllerFactory::AlgorithmControllerFactory(std::string name) : m_name(std::move(name))
    {
    }

    AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

    std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(const DataList& data) const
    {
        std::vector<std::string> names;
        for (const DataControllerCreator& creator : m_dataControllerCreators)
        {
            // An empty name means the creator does not fit the data: results "A", "" and "B" give
            // {"A", "B"}.
            std::string name = creator(data, std::string(), nullptr);
            if (!name.empty())
                names.push_back(std::move(name));
        }
        return names;
    }

    std::vector<std::string> AlgorithmControllerFactory::dataControllerNames() const
    {
        // Names are not made unique: two types registered under one name list it twice.
        std::vector<std::string> names;
        for (const auto& entry : m_dataControllerTypes)
            names.push_back(entry.second);
        return names;
    }

    std::optional<std::string> AlgorithmControllerFactory::dataControllerName(std::type_index type) const
    {
        // Matches the exact type, so a derived class does not find its base's entry; the first
        // match wins.
        for (const auto& entry : m_dataControllerTypes)
            if (entry.first == type)
                return entry.second;
        return std::nullopt;
    }
} // namespace Veltrano
