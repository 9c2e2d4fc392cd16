#include "Host/gui/app/ApplicationController.h"

namespace Veltrano
{
    ApplicationController::~ApplicationController() = default;
} // namespace Veltrano
