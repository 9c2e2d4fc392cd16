// PolyDataOutStream: an out-stream for frames of poly-data streams, reporting kind 13; the base of the
// OpenIGTLink poly-data output stream. Only the kind differs from OutStream; the sending rule is the same.
#pragma once

#include "Stream/core/OutStream.h"

#include <string>

namespace Veltrano
{
    class PolyDataOutStream : public OutStream
    {
    public:
        PolyDataOutStream(OutputConnection& connection, const std::string& name);
        ~PolyDataOutStream() override;

        Data::Kind kind() const override;
    };
}
