// The twelve device kinds the bridge offers, as blueprints for the device factory, in registration order:
// image streams and data (4), tracking streams (2), poly-data streams, mesh and point-cloud data (6). Each call
// builds a new list.
#pragma once

#include "Stream/igtl/DeviceBlueprint.h"

#include <vector>

namespace Veltrano::IGTL
{
    std::vector<DeviceBlueprint> imageStreamBlueprints();
    std::vector<DeviceBlueprint> trackingStreamBlueprints();
    std::vector<DeviceBlueprint> polyDataBlueprints();
}
