// ImageOutStream: an out-stream for frames of image streams, reporting kind 5; the base of the OpenIGTLink
// image output stream. Only the kind differs from OutStream; the sending rule is the same.
#pragma once

#include "Stream/core/OutStream.h"

#include <string>

namespace Veltrano
{
    class ImageOutStream : public OutStream
    {
    public:
        ImageOutStream(OutputConnection& connection, const std::string& name);
        ~ImageOutStream() override;

        Data::Kind kind() const override;
    };
}
