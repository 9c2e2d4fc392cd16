/*
 * Gives the virtual destructor of the frame base one home.
 */
#include "Host/gui/controller/ControllerDecorator.h"

namespace Veltrano
{
    ControllerDecorator::~ControllerDecorator() = default;
} // namespace Veltrano
