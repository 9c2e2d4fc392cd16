#include "Host/plugin/VeltranoLibPlugin.h"

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/algorithm/DataAnnotationFactory.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/registry/FactoryRegistry.h"

namespace Veltrano
{
    VeltranoLibPlugin::~VeltranoLibPlugin() = default;

    void VeltranoLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                                              std::unique_ptr<AlgorithmControllerFactory> controllers,
                                              std::unique_ptr<DataAnnotationFactory> annotations)
    {
        FactoryRegistry& registry = FactoryRegistry::get();
        registry.addAlgorithmFactory(std::move(algorithms));
        registry.addAlgorithmControllerFactory(std::move(controllers));
        registry.addDataAnnotationFactory(std::move(annotations));
    }
} // namespace Veltrano
