// AlgorithmControllerFactory: what a plug-in offers the host's main window: a controller panel for each
// algorithm it knows (create) and data controllers for lists of data items, registered under menu names
// ("Stream;Stream Controls"). A plug-in hands its factory to the host (FactoryRegistry), which owns it.
// Registration happens in the subclass's constructor, before the host knows the factory; creation happens on
// the GUI thread, since controllers are widgets. Not synchronised.
#pragma once

#include "Host/algorithm/AlgorithmUtils.h"
#include "Host/core/String.h"
#include "Host/data/DataList.h"
#include "Host/registry/FactoryRegistry.h"

#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Veltrano
{
    class Algorithm;
    class AlgorithmController;
    class DataController;

    class AlgorithmControllerFactory
    {
    public:
        // Called with (data, the name the host asks for, an output slot or null). Returns the registered name
        // when the controller fits the data, else "". It creates into the slot only when asked by its own name.
        using DataControllerCreator = std::function<std::string(const DataList&, const std::string&, DataController**)>;

        explicit AlgorithmControllerFactory(std::string name);
        AlgorithmControllerFactory(const AlgorithmControllerFactory&) = delete;
        AlgorithmControllerFactory& operator=(const AlgorithmControllerFactory&) = delete;
        virtual ~AlgorithmControllerFactory();

        // A new controller for the algorithm, owned by the caller; null when this factory has none for it.
        virtual AlgorithmController* create(Algorithm* algorithm) const = 0;
        // The registered names of the data controllers that fit the data, in registration order.
        virtual std::vector<std::string> compatibleDataControllers(const DataList& data) const;

        const std::string& name() const { return m_name; }
        // The registered data-controller names, in registration order.
        std::vector<std::string> dataControllerNames() const;
        const std::vector<DataControllerCreator>& dataControllerCreators() const { return m_dataControllerCreators; }
        // The name registered for a controller type; empty when the type has none.
        std::optional<std::string> dataControllerName(std::type_index type) const;

        // Registers the data-controller type T under its menu name, unless a factory already in the registry
        // lists a name with the same short name (letter case aside): then nothing happens. T provides
        // static bool createCompatible(const DataList&, DataController**).
        template <typename T> void registerDataController(const std::string& name);

    protected:
        std::string m_name;
        std::vector<DataControllerCreator> m_dataControllerCreators;
        // The type-to-name map, in registration order (a type registered again keeps its place).
        std::vector<std::pair<std::type_index, std::string>> m_dataControllerTypes;
    };

    template <typename T> void AlgorithmControllerFactory::registerDataController(const std::string& name)
    {
        const std::string shortName = String::toLowerCopy(AlgorithmUtils::parseAlgorithmName(name));
        for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
        {
            for (const std::string& listed : factory->dataControllerNames())
            {
                if (String::toLowerCopy(AlgorithmUtils::parseAlgorithmName(listed)) == shortName)
                    return;
            }
        }

        m_dataControllerCreators.push_back(
            [name](const DataList& data, const std::string& requested, DataController** out) -> std::string
            {
                if (requested != name && requested != AlgorithmUtils::parseAlgorithmName(name))
                    out = nullptr;
                return T::createCompatible(data, out) ? name : std::string();
            });
        const std::type_index type(typeid(T));
        for (auto& entry : m_dataControllerTypes)
        {
            if (entry.first == type)
            {
                entry.second = name;
                return;
            }
        }
        m_dataControllerTypes.emplace_back(type, name);
    }
} // namespace Veltrano
