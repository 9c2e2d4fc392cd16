/*
 * Defines construction and destruction out of line; both do nothing.
 */
#include "Host/gui/app/ViewInteractionSettings.h"

namespace Veltrano
{
    ViewInteractionSettings::ViewInteractionSettings() = default;
    ViewInteractionSettings::~ViewInteractionSettings() = default;
} // namespace Veltrano
