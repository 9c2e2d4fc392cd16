// The stream-creating IO algorithms of the simulated image and tracking streams. CreateStreamIoAlgorithm
// builds its stream with the default constructor; these two streams need arguments, so their instances'
// compute() (and makeProbe(), the stream asked what it takes) is specialised here: a 100 x 100 single-channel
// image stream, and a tracking stream named "Fake Tracking Stream". Include this header wherever either
// instance is used, so that every translation unit sees the specialisations.
#pragma once

#include "Stream/plugin/CreateStreamIoAlgorithm.h"
#include "Stream/sources/FakeImageStream.h"
#include "Stream/sources/FakeTrackingStream.h"

namespace Veltrano
{
    template <>
    void CreateStreamIoAlgorithm<FakeImageStream, true, true>::compute();

    template <>
    void CreateStreamIoAlgorithm<FakeTrackingStream, true, true>::compute();

    template <>
    std::unique_ptr<FakeImageStream> CreateStreamIoAlgorithm<FakeImageStream, true, true>::makeProbe();

    template <>
    std::unique_ptr<FakeTrackingStream> CreateStreamIoAlgorithm<FakeTrackingStream, true, true>::makeProbe();
}
