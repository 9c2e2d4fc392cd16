// One descriptor for the operands of an expression node: the extent of the operands that are not a single
// pixel (constants are 1 x 1 x 1 and stretch over any extent) and the largest channel count, one-channel
// operands being broadcast over the others' channels.
#pragma once

#include "Host/image/ImageDescriptor.h"

#include <optional>
#include <vector>

namespace Veltrano::ImageMath::internal
{
    // The extent, spacing, metric flag, shift and scale are those of the first operand that is not 1 x 1 x 1
    // (of the first operand when all are); the pixel type is `pixelType` when given, else that operand's.
    // `flag` is reserved and has no effect (the engine passes false).
    // Throws std::invalid_argument, before anything is evaluated, for an empty list, for operands whose
    // extents differ, and for channel counts that differ and are not 1: no element rule could read them.
    ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool flag,
                                            std::optional<PixelType> pixelType);
}
