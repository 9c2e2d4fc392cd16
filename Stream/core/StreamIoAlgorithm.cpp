/*
 * Constructs both bases of a stream-creating input algorithm, fixing its host mode and category.
 */
#include "Stream/core/StreamIoAlgorithm.h"

namespace Veltrano
{
    StreamIoAlgorithm::StreamIoAlgorithm() : StreamAlgorithmBase(), IoAlgorithm(0, 16)
    {
    }

    StreamIoAlgorithm::~StreamIoAlgorithm() = default;
} // namespace Veltrano
