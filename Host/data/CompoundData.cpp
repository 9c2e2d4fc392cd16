// CompoundData: only the signals live here; the parts belong to the deriving class.
#include "Host/data/CompoundData.h"

namespace Veltrano
{
    CompoundData::CompoundData() = default;

    CompoundData::~CompoundData() = default;
}
