// FactoryRegistry: the process-wide owner of the algorithm, algorithm-controller and data-annotation factories
// that plug-ins hand to the host, each kind in lookup order. The host finds and creates algorithms by id
// through it and asks the other factories for controllers and data annotations. Synchronised: factories may be added
// and looked up from any thread; descriptors are copied out under the lock and their creators run outside
// it, so a creator may itself use the registry.
#pragma once

#include "Host/algorithm/AlgorithmFactory.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano
{
    class AlgorithmController;
    class AlgorithmControllerFactory;
    class DataAnnotationFactory;

    class FactoryRegistry
    {
    public:
        static FactoryRegistry& get();

        // Takes ownership. The factory goes before the others when its addAlgorithmFactoryToFront() says so,
        // else after them. Null is ignored.
        void addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory);
        // Gives a factory back to the caller (on unload, or at the end of a test); null when it is not here.
        // Descriptors copied from it before stay usable.
        std::unique_ptr<AlgorithmFactory> removeAlgorithmFactory(const AlgorithmFactory* factory);
        // The factories in lookup order. The pointers stay valid until the factory is removed.
        std::vector<AlgorithmFactory*> algorithmFactories() const;

        // A copy of the first matching descriptor of the factories in lookup order (see
        // AlgorithmFactory::algorithmDescriptor); an empty descriptor (empty id, no creator) when none knows it.
        AlgorithmFactory::Descriptor algorithmDescriptor(const std::string& idOrName, bool byName) const;
        // What the creator of that id makes of the data; null for an unknown id or a declined list.
        std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;

        // Takes ownership and appends; null is ignored.
        void addAlgorithmControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory);
        // Gives a factory back to the caller; null when it is not here.
        std::unique_ptr<AlgorithmControllerFactory> removeAlgorithmControllerFactory(
            const AlgorithmControllerFactory* factory);
        // The controller factories in lookup order. The pointers stay valid until the factory is removed.
        std::vector<AlgorithmControllerFactory*> getAlgorithmControllerFactories() const;
        // A new controller for the algorithm from the first controller factory that has one; null when none
        // has. The factories' create runs outside the lock. GUI thread (controllers are widgets).
        std::unique_ptr<AlgorithmController> createAlgorithmController(Algorithm* algorithm) const;

        // Takes ownership and appends; null is ignored.
        void addDataAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory);
        // Gives a factory back to the caller; null when it is not here.
        std::unique_ptr<DataAnnotationFactory> removeDataAnnotationFactory(const DataAnnotationFactory* factory);
        // The annotation factories in lookup order. The pointers stay valid until the factory is removed.
        std::vector<DataAnnotationFactory*> dataAnnotationFactories() const;

    private:
        FactoryRegistry();
        ~FactoryRegistry();

        mutable std::mutex m_mutex;
        std::vector<std::unique_ptr<AlgorithmFactory>> m_algorithmFactories; // guarded by m_mutex
        std::vector<std::unique_ptr<AlgorithmControllerFactory>> m_controllerFactories; // guarded by m_mutex
        std::vector<std::unique_ptr<DataAnnotationFactory>> m_annotationFactories; // guarded by m_mutex
    };
} // namespace Veltrano
