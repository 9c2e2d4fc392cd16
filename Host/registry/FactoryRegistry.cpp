/*
 * Keeps three lists of owned factories behind one mutex and answers lookups by walking a list from
 * front to back, so the first factory with an answer wins. Add methods drop null, which keeps the
 * lists free of empty entries; remove methods move ownership back out. Lookups of controllers work
 * on a snapshot of raw pointers taken under the lock, while a descriptor lookup queries the
 * algorithm factories with the lock held. Instantiating an algorithm builds on the descriptor
 * lookup and then calls the copied creator.
 */
#include "Host/registry/FactoryRegistry.h"

#include "Host/algorithm/DataAnnotationFactory.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"

namespace Veltrano
{
    FactoryRegistry& FactoryRegistry::get()
    {
        // Built on the first call; the language guarantees that concurrent first callers wait for
        // one construction.
        static FactoryRegistry instance;
        return instance;
    }

    namespace
    {
        // The caller must hold m_mutex. Matching is by address, and a null argument finds nothing
        // because the lists hold no null entries.
        template <typename F>
        std::unique_ptr<F> removeFrom(std::vector<std::unique_ptr<F>>& list, const F* factory)
        {
            for (auto it = list.begin(); it != list.end(); ++it)
            {
                if (it->get() == factory)
                {
                    // Moved out before the erase, so the erase destroys an empty pointer and not
                    // the factory itself.
                    std::unique_ptr<F> out = std::move(*it);
                    list.erase(it);
                    return out;
                }
            }
            return nullptr;
        }

        template <typename F> std::vector<F*> pointers(const std::vector<std::unique_ptr<F>>& list)
        {
            std::vector<F*> out;
            for (const auto& factory : list)
                out.push_back(factory.get());
            return out;
        }
    } // namespace

    // Both are defaulted here and not in the header, where two of the factory types are only
    // forward-declared: destroying a unique_ptr needs the complete type.
    FactoryRegistry::FactoryRegistry() = default;
    FactoryRegistry::~FactoryRegistry() = default;

    void FactoryRegistry::addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory)
    {
        if (!factory)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_controllerFactories.push_back(std::move(factory));
    }

    std::unique_ptr<AlgorithmControllerFactory> FactoryRegistry::removeAlgorithmControllerFactory(
        const AlgorithmControllerFactory* factory)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return removeFrom(m_controllerFactories, factory);
    }

    std::unique_ptr<AlgorithmController> FactoryRegistry::createAlgorithmController(Algorithm* algorithm) const
    {
        if (!algorithm)
            return nullptr;
        // The getter locks and unlocks before the loop starts, so create may call back into the
        // registry. In exchange, no factory may be removed and destroyed while this loop still
        // walks the snapshot.
        for (const AlgorithmControllerFactory* factory : getAlgorithmControllerFactories())
            if (AlgorithmController* created = factory->create(algorithm))
                return std::unique_ptr<AlgorithmController>(created);
        return nullptr;
    }

    std::vector<AlgorithmControllerFactory*> FactoryRegistry::getAlgorithmControllerFactories() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return pointers(m_controllerFactories);
    }

    void FactoryRegistry::addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory)
    {
        if (!factory)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_annotationFactories.push_back(std::move(factory));
    }

    std::unique_ptr<DataAnnotationFactory> FactoryRegistry::removeDataAnnotationFactory(
        const DataAnnotationFactory* factory)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return removeFrom(m_annotationFactories, factory);
    }

    std::vector<DataAnnotationFactory*> FactoryRegistry::dataAnnotationFactories() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return pointers(m_annotationFactories);
    }

    void FactoryRegistry::addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory)
    {
        if (!factory)
            return;
        // Asked while the pointer is still ours, since it is empty after the move, and before
        // locking, so that this call into the factory does not run under the mutex.
        const bool front = factory->addAlgorithmFactoryToFront();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Front insertion reverses the order of arrival: if A and then B both ask for the front,
        // lookups try B before A.
        if (front)
            m_algorithmFactories.insert(m_algorithmFactories.begin(), std::move(factory));
        else
            m_algorithmFactories.push_back(std::move(factory));
    }

    std::unique_ptr<AlgorithmFactory> FactoryRegistry::removeAlgorithmFactory(const AlgorithmFactory* factory)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_algorithmFactories.begin(); it != m_algorithmFactories.end(); ++it)
        {
            if (it->get() == factory)
            {
                std::unique_ptr<AlgorithmFactory> out = std::move(*it);
                m_algorithmFactories.erase(it);
                return out;
            }
        }
        return nullptr;
    }

    std::vector<AlgorithmFactory*> FactoryRegistry::algorithmFactories() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<AlgorithmFactory*> out;
        for (const auto& factory : m_algorithmFactories)
            out.push_back(factory.get());
        return out;
    }

    AlgorithmFactory::Descriptor FactoryRegistry::algorithmDescriptor(const std::string& idOrName, bool byName) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& factory : m_algorithmFactories)
        {
            // Runs with m_mutex held, and std::mutex is not recursive, so a factory's
            // algorithmDescriptor must not call the registry.
            AlgorithmFactory::Descriptor descriptor = factory->algorithmDescriptor(idOrName, byName);
            // An empty id is the sign of a miss; the search then moves on to the next factory.
            if (!descriptor.id.empty())
                return descriptor;
        }
        return {};
    }

    std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(const std::string& id, const DataList& data) const
    {
        const AlgorithmFactory::Descriptor descriptor = algorithmDescriptor(id, false);
        // An unknown id yields the empty descriptor, whose creator tests false, so that case ends
        // in null without a call.
        return descriptor.creator ? descriptor.creator(data) : nullptr;
    }
} // namespace Veltrano
