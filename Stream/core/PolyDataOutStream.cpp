// PolyDataOutStream: the out-stream of its kind.
#include "Stream/core/PolyDataOutStream.h"

namespace Veltrano
{
    PolyDataOutStream::PolyDataOutStream(OutputConnection& connection, const std::string& name)
        : OutStream(connection, name)
    {
    }

    PolyDataOutStream::~PolyDataOutStream() = default;

    Data::Kind PolyDataOutStream::kind() const
    {
        return KIND_POLY_DATA_STREAM;
    }
}
