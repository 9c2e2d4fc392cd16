// TrackingOutStream: an out-stream for tracking frames; it reports the tracking stream kind (9). Only the kind
// differs from OutStream; the sending rule is the same.
#pragma once

#include "Stream/core/OutStream.h"

#include <string>

namespace Veltrano
{
    class TrackingOutStream : public OutStream
    {
    public:
        TrackingOutStream(OutputConnection& connection, const std::string& name);
        ~TrackingOutStream() override;

        Data::Kind kind() const override;
    };
}
