// PolyDataStream: the base of every stream that emits poly-data frames (PolyDataStreamData). It only names the
// data kind; the lifecycle and the worker are Stream's, and subclasses supply the transitions and doWork().
#pragma once

#include "Stream/core/Stream.h"

#include <string>

namespace Veltrano
{
    class PolyDataStream : public Stream
    {
    public:
        using Stream::Stream;
        ~PolyDataStream() override;

        // KIND_POLY_DATA_STREAM (13).
        Data::Kind kind() const override;
    };
} // namespace Veltrano
