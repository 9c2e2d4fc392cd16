// VeltranoLibPlugin: the base of plug-ins that extend the host through factories. init() of a subclass builds
// its factories and hands them over with registerFactories; the host's registry owns them from then on.
#pragma once

#include "Host/plugin/PluginBase.h"

#include <memory>

namespace Veltrano
{
    class AlgorithmFactory;
    class AlgorithmControllerFactory;
    class DataAnnotationFactory;

    class VeltranoLibPlugin : public PluginBase
    {
    public:
        ~VeltranoLibPlugin() override;

    protected:
        // Hands the three factories to FactoryRegistry, in this order; a null one is skipped.
        void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                               std::unique_ptr<AlgorithmControllerFactory> controllers,
                               std::unique_ptr<DataAnnotationFactory> annotations);
    };
} // namespace Veltrano
