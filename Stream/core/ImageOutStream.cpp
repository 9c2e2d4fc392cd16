// ImageOutStream: the out-stream of its kind.
#include "Stream/core/ImageOutStream.h"

namespace Veltrano
{
    ImageOutStream::ImageOutStream(OutputConnection& connection, const std::string& name) : OutStream(connection, name)
    {
    }

    ImageOutStream::~ImageOutStream() = default;

    Data::Kind ImageOutStream::kind() const
    {
        return KIND_IMAGE;
    }
}
