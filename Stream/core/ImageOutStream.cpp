// ImageOutStream: the out-stream of its kind.
#include "Stream/core/ImageOutStream.h"

namespace Veltrano
{
    ImageOutStream::ImageOutStream(OutputConnection& connection, const std::string& name) : OutStream(connection, name)
    {
    }

    // Closed here, while this class is still whole: the worker may call doWork until the stream is closed.
    ImageOutStream::~ImageOutStream()
    {
        closeAsync().wait();
    }

    Data::Kind ImageOutStream::kind() const
    {
        return KIND_IMAGE;
    }
}
