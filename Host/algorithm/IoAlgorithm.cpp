/*
 * Holds the out-of-line destructor of the base for input and output algorithms.
 */
#include "Host/algorithm/IoAlgorithm.h"

namespace Veltrano
{
    IoAlgorithm::~IoAlgorithm() = default;
}
