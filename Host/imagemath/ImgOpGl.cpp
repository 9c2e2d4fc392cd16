// Operator tag bases: the key functions.
#include "Host/imagemath/ImgOpGl.h"

namespace Veltrano::ImageMath::ImgOps
{
    BinaryImgOpGl::~BinaryImgOpGl() = default;
    UnaryImgOpGl::~UnaryImgOpGl() = default;
}
