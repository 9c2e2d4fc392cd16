#include "Stream/sources/PlaybackAlgorithmBase.h"

namespace Veltrano
{
    PlaybackAlgorithmBase::~PlaybackAlgorithmBase() = default;
}
