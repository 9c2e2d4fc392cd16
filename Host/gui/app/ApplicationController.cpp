#include "Host/gui/app/ApplicationController.h"

namespace Veltrano
{
    ApplicationController::~ApplicationController() = default;

    void ApplicationController::registerAlgorithm(Algorithm* algorithm)
    {
        m_registered.push_back(algorithm);
    }

    void ApplicationController::updateRegisteredAlgorithm(Algorithm* algorithm)
    {
        m_updated.push_back(algorithm);
    }
} // namespace Veltrano
