// TrackingOutStream: the out-stream of its kind.
#include "Stream/core/TrackingOutStream.h"

namespace Veltrano
{
    TrackingOutStream::TrackingOutStream(OutputConnection& connection, const std::string& name)
        : OutStream(connection, name)
    {
    }

    TrackingOutStream::~TrackingOutStream() = default;

    Data::Kind TrackingOutStream::kind() const
    {
        return KIND_TRACKING_STREAM;
    }
}
