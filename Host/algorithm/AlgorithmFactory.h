// AlgorithmFactory: a named list of algorithm descriptors through which the host lists, tests and creates the
// algorithms of one plug-in. A subclass registers its algorithm types in its constructor (registerAlgorithm<T>)
// and is then handed to the FactoryRegistry, which owns it. Registration is not synchronised and must be
// complete before the factory is shared; afterwards every operation only reads and may run on any thread.
// Descriptors are handed out by value: their creator and compatibility test keep working after the factory
// is gone.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/IoAlgorithm.h"
#include "Host/config/Properties.h"
#include "Host/core/Flags.h"
#include "Host/core/Log.h"
#include "Host/core/String.h"
#include "Host/data/DataList.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace Veltrano
{
    class AlgorithmFactory
    {
    public:
        struct Descriptor
        {
            // The host's algorithm attribute bits (menus, dialogs). Registrations pass them as numbers through
            // Flags(uint32_t); this stand-in stores and reports them and gives them no meaning of its own.
            enum AlgorithmAttributes : uint32_t
            {
                NoAttributes = 0,
            };
            using Creator = std::function<std::unique_ptr<Algorithm>(const DataList&)>;
            using CompatibilityTest = std::function<bool(const DataList&)>;
            using Declaration = std::function<std::optional<Properties>(const Properties& record)>;
            using ScratchUse = std::function<bool(const std::function<void(Algorithm&)>& use)>;

            // Full id: the factory name, ".", the registered id ("Stream.StreamRecorder"). Empty: no algorithm.
            std::string id;
            // The menu path exactly as registered, levels separated by ";".
            std::string name;
            Flags<AlgorithmAttributes> attributes;
            // Whether the type derives from IoAlgorithm; fixed by the type.
            bool isIoAlgorithm = false;
            // A new, configured instance for the data, or null when the type declines the data or its creation
            // threw a standard exception (logged). Self-contained: it never refers back to the factory.
            Creator creator;
            // Whether the type accepts the data; creates nothing. Captures nothing.
            CompatibilityTest compatibilityTest;
            // What an instance takes when handed `record` (Configurable::declarationFor), before the caller has
            // its data: that of an instance made for the first scratch data list the type accepts (the empty
            // list, a set of one image, then what the registering factory adds), destroyed at once. Nullopt when
            // the type accepts none of them. For checking values before the data they will work on exist.
            Declaration declaration;
            // Calls `use` with an instance made as for `declaration` (the first scratch data list the type
            // accepts), destroyed after the call; false when the type accepts none of them. For looking at what
            // an instance offers (its panel, say) before the data it will work on exist.
            ScratchUse withScratch;
        };

        // Calls `visit` with scratch data lists, one after the other, until it answers true. What it hands out
        // lives only for the call and is never opened or started.
        using ScratchInputs = std::function<void(const std::function<bool(const DataList&)>& visit)>;

        explicit AlgorithmFactory(std::string name);
        AlgorithmFactory(const AlgorithmFactory&) = delete;
        AlgorithmFactory& operator=(const AlgorithmFactory&) = delete;
        virtual ~AlgorithmFactory();

        // What the id's creator makes of the data; null for an unknown id or a declined list.
        virtual std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;
        // As instantiateAlgorithm, for IO algorithms only.
        virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const;
        // The descriptors of non-IO algorithms whose test accepts the data, in registration order.
        virtual std::vector<Descriptor> compatibleDescriptors(const DataList& data) const;
        // The descriptors of IO algorithms whose test accepts the data, in registration order.
        virtual std::vector<Descriptor> compatibleIoDescriptors(const DataList& data) const;
        // The IO algorithms that may be started on a file: those that accept an empty list. This stand-in knows
        // no file extensions, so the path is not inspected.
        virtual std::vector<Descriptor> compatibleIoDescriptors(const std::string& path) const;
        // A copy of the descriptor with that full id. With byName true the text may also be the algorithm's
        // display name (the last ";" segment of its menu name); the id is tried first. An unknown text gives an
        // empty descriptor (empty id, no creator).
        virtual Descriptor algorithmDescriptor(const std::string& idOrName, bool byName) const;
        // Every descriptor, IO ones included, in registration order.
        virtual std::vector<Descriptor> algorithmDescriptors() const;
        // The IO descriptors, in registration order.
        virtual std::vector<Descriptor> ioAlgorithmDescriptors() const;
        // Whether the registry puts this factory before those registered earlier. False here.
        virtual bool addAlgorithmFactoryToFront() const;

        const std::string& name() const { return m_name; }

        // Appends a descriptor for T under m_name + "." + id (the id alone when the factory name is empty).
        // T provides static bool createCompatible(const DataList&, Algorithm** out): with out null it only
        // tests; with out set and the data accepted it stores a new instance there; it may throw.
        // A full id that is already listed is refused with a warning, and nothing changes.
        template <typename T>
        void registerAlgorithm(std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> attributes,
                               std::optional<Properties> properties);

        // Creates a T for the data through the descriptor last registered for T. Null when this factory
        // registered no T, when the data are declined, or when the creator made something that is not a T.
        template <typename T> std::unique_ptr<T> instantiateAlgorithm(const DataList& data) const;

    protected:
        // The scratch lists beyond the empty list and one image that this factory's types may need for their
        // declaration; set before the types are registered.
        ScratchInputs m_scratchInputs;
        std::string m_name;
        std::vector<Descriptor> m_descriptors;
        std::unordered_map<std::type_index, std::string> m_idsByType;

    private:
        static bool withScratchOf(const std::function<void(Algorithm&)>& use, const Descriptor::Creator& creator,
                                  const Descriptor::CompatibilityTest& test, const ScratchInputs& scratch);
        template <typename T>
        static std::unique_ptr<Algorithm> create(const std::string& fullId, const std::string& menuName,
                                                 const std::optional<Properties>& properties, const DataList& data);
    };

    template <typename T> std::unique_ptr<T> AlgorithmFactory::instantiateAlgorithm(const DataList& data) const
    {
        std::string id;
        auto it = m_idsByType.find(std::type_index(typeid(T)));
        if (it != m_idsByType.end())
            id = it->second;
        std::unique_ptr<Algorithm> algorithm = instantiateAlgorithm(id, data);
        if (T* typed = dynamic_cast<T*>(algorithm.get()))
        {
            algorithm.release();
            return std::unique_ptr<T>(typed);
        }
        return nullptr;
    }

    template <typename T>
    void AlgorithmFactory::registerAlgorithm(std::string id, std::string name,
                                             Flags<Descriptor::AlgorithmAttributes> attributes,
                                             std::optional<Properties> properties)
    {
        std::string fullId = m_name.empty() ? std::move(id) : m_name + "." + id;
        for (const Descriptor& descriptor : m_descriptors)
        {
            if (descriptor.id == fullId)
            {
                VELTRANO_LOG(3, "AlgorithmFactory", "Algorithm already registered: " << fullId);
                return;
            }
        }

        Descriptor descriptor;
        descriptor.id = fullId;
        descriptor.name = name;
        descriptor.attributes = attributes;
        descriptor.isIoAlgorithm = std::is_base_of_v<IoAlgorithm, T>;
        descriptor.creator = [fullId, name, properties = std::move(properties)](const DataList& data)
        { return create<T>(fullId, name, properties, data); };
        // Capture-free, so that copying a descriptor does not allocate for it.
        descriptor.compatibilityTest = [](const DataList& data) { return T::createCompatible(data, nullptr); };
        descriptor.withScratch = [creator = descriptor.creator, test = descriptor.compatibilityTest,
                                  scratch = m_scratchInputs](const std::function<void(Algorithm&)>& use)
        { return withScratchOf(use, creator, test, scratch); };
        descriptor.declaration = [withScratch = descriptor.withScratch](const Properties& record)
        {
            std::optional<Properties> schema;
            withScratch([&](Algorithm& instance) { instance.declarationFor(record, &schema.emplace()); });
            return schema;
        };
        m_descriptors.push_back(std::move(descriptor));
        m_idsByType[std::type_index(typeid(T))] = fullId;
    }

    template <typename T>
    std::unique_ptr<Algorithm> AlgorithmFactory::create(const std::string& fullId, const std::string& menuName,
                                                        const std::optional<Properties>& properties,
                                                        const DataList& data)
    {
        Algorithm* created = nullptr;
        try
        {
            T::createCompatible(data, &created);
        }
        catch (const std::exception& e)
        {
            // A type that filled the slot before it threw must not leak the instance.
            delete created;
            VELTRANO_LOG(4, "", "Cannot create algorithm " << menuName << ": " << e.what());
            return nullptr;
        }
        catch (...)
        {
            delete created;
            throw;
        }
        // The slot decides, not the result: a type that answers true without creating still gives nothing.
        std::unique_ptr<Algorithm> instance(created);
        if (!instance)
            return nullptr;

        const std::vector<std::string> segments = String::split(menuName, ";");
        const std::string& displayName = segments.empty() ? menuName : segments.back();
        instance->m_factoryInfo = Algorithm::FactoryInfo(fullId, displayName, data);
        if (auto* io = dynamic_cast<IoAlgorithm*>(instance.get()))
            io->configureFromGlobalSettings();
        if (properties)
        {
            // Stored settings are typed values too: a record the algorithm does not take is not applied.
            if (std::optional<std::string> refused = instance->refusal(*properties))
                VELTRANO_LOG(3, "", "Algorithm " << menuName << ": the stored settings are not applied: " << *refused);
            else
                instance->configure(&*properties);
        }
        return instance;
    }
} // namespace Veltrano
