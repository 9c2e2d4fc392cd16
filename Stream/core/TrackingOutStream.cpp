// TrackingOutStream: the out-stream of its kind.
#include "Stream/core/TrackingOutStream.h"

namespace Veltrano
{
    TrackingOutStream::TrackingOutStream(OutputConnection& connection, const std::string& name)
        : OutStream(connection, name)
    {
    }

    // Closed here, while this class is still whole: the worker may call doWork until the stream is closed.
    TrackingOutStream::~TrackingOutStream()
    {
        closeAsync().wait();
    }

    Data::Kind TrackingOutStream::kind() const
    {
        return KIND_TRACKING_STREAM;
    }
}
