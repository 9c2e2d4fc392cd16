/*
 * Holds the out-of-line destructor of the interface for image-by-image processing.
 */
#include "Host/algorithm/SequentialImageProcessor.h"

namespace Veltrano
{
    SequentialImageProcessor::~SequentialImageProcessor() = default;
} // namespace Veltrano
