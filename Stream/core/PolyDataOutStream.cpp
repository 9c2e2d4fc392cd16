// PolyDataOutStream: the out-stream of its kind.
#include "Stream/core/PolyDataOutStream.h"

namespace Veltrano
{
    PolyDataOutStream::PolyDataOutStream(OutputConnection& connection, const std::string& name)
        : OutStream(connection, name)
    {
    }

    // Closed here, while this class is still whole: the worker may call doWork until the stream is closed.
    PolyDataOutStream::~PolyDataOutStream()
    {
        closeAsync().wait();
    }

    Data::Kind PolyDataOutStream::kind() const
    {
        return KIND_POLY_DATA_STREAM;
    }
}
