// StreamAlgorithmFactory: the plug-in's algorithm factory, named "Stream". Its constructor is the plug-in's
// registration table: it registers the display handlers and data components with the host's process-wide
// factories and the algorithms in its own descriptor list. Created once, on the GUI thread, during plug-in
// start-up and then handed to the host. Registrations are never withdrawn; those made with the host's
// process-wide factories outlive the factory.
#pragma once

#include "Host/algorithm/AlgorithmFactory.h"

namespace Veltrano
{
    class StreamAlgorithmFactory : public AlgorithmFactory
    {
    public:
        // Exceptions of a registration or of a temporary component leave the constructor.
        StreamAlgorithmFactory();
        ~StreamAlgorithmFactory() override;
    };
} // namespace Veltrano
