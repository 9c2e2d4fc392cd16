// ExprInterface: the key function.
#include "Host/imagemath/ExprInterface.h"

namespace Veltrano::ImageMath
{
    ExprInterface::~ExprInterface() = default;
}
