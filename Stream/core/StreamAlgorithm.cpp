/*
 * Gives StreamAlgorithm its defaulted destructor, which adds no cleanup itself.
 */
#include "Stream/core/StreamAlgorithm.h"

namespace Veltrano
{
    StreamAlgorithm::~StreamAlgorithm() = default;
}
