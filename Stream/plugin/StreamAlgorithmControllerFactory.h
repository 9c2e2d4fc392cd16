// StreamAlgorithmControllerFactory: the plug-in's controller factory, named "Stream". create() maps an
// algorithm's class to the panel that drives it; the constructor registers the plug-in's data controllers.
// Built once on the GUI thread during plug-in start-up and then owned by the host; create() runs on the GUI
// thread and keeps no state.
#pragma once

#include "Host/gui/controller/AlgorithmControllerFactory.h"

namespace Veltrano
{
    class StreamAlgorithmControllerFactory : public AlgorithmControllerFactory
    {
    public:
        StreamAlgorithmControllerFactory();
        ~StreamAlgorithmControllerFactory() override;

        // A new controller for the algorithm, owned by the caller: the first row of the table in the source
        // that matches decides. Null for a null algorithm and for a class without a row.
        AlgorithmController* create(Algorithm* algorithm) const override;
    };
} // namespace Veltrano
