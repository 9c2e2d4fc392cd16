// PolyDataStream: the data kind of poly-data streams.
#include "Stream/core/PolyDataStream.h"

namespace Veltrano
{
    PolyDataStream::~PolyDataStream() = default;

    Data::Kind PolyDataStream::kind() const
    {
        return KIND_POLY_DATA_STREAM;
    }
} // namespace Veltrano
