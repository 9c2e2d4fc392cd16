/*
 * Builds one algorithm factory with two processing algorithms and a matching controller factory,
 * and hands both to the FactoryRegistry under a once flag. The controller factory recognises its
 * algorithms by their dynamic type, not by their registered names.
 */
#include "Host/registry/StandInProcessing.h"

#include "Host/algorithm/processors/BasicProcessingAlgorithm.h"
#include "Host/algorithm/processors/CommonFiltersAlgorithm.h"
#include "Host/gui/controller/AlgorithmControllerFactory.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/registry/FactoryRegistry.h"

#include <mutex>

namespace Veltrano
{
    namespace
    {
        class StandInControllerFactory : public AlgorithmControllerFactory
        {
        public:
            StandInControllerFactory() : AlgorithmControllerFactory("Base") {}

            AlgorithmController* create(Algorithm* algorithm) const override
            {
                // The casts also accept classes derived from these two. For other algorithms the
                // null result lets the registry go on to the next controller factory.
                if (dynamic_cast<BasicProcessingAlgorithm*>(algorithm) ||
                    dynamic_cast<CommonFiltersAlgorithm*>(algorithm))
                    return new DefaultAlgorithmController(algorithm, "", false, false);
                return nullptr;
            }
        };
    } // namespace

    bool registerStandInProcessing()
    {
        static std::once_flag once;
        bool registered = false;
        // Concurrent callers wait here until the running registration is done. The flag is a local
        // of each call, so only the call that ran the lambda returns true.
        std::call_once(once, [&registered] {
            auto factory = std::make_unique<AlgorithmFactory>("Base");
            factory->registerAlgorithm<BasicProcessingAlgorithm>("BasicProcessing", "Processing;Basic Processing", {},
                                                                 std::nullopt);
            factory->registerAlgorithm<CommonFiltersAlgorithm>("CommonFilters", "Processing;Common Filters", {},
                                                               std::nullopt);
            // Handed over only after both algorithms are registered, so a lookup on another thread
            // cannot see a half-filled factory.
            FactoryRegistry::get().addAlgorithmFactory(std::move(factory));
            FactoryRegistry::get().addAlgorithmControllerFactory(std::make_unique<StandInControllerFactory>());
            registered = true;
        });
        return registered;
    }
} // namespace Veltrano
