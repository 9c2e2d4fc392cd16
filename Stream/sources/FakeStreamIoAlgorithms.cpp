// The compute() and makeProbe() specialisations of the simulated streams' IO algorithms.
#include "Stream/sources/FakeStreamIoAlgorithms.h"

namespace Veltrano
{
    namespace
    {
        // Supplies the constructor arguments for two simulated streams, once for the stream that
        // compute() creates and once for the probe from makeProbe().
        const char* const kTrackingName = "Fake Tracking Stream";
    }

    template <>
    void CreateStreamIoAlgorithm<FakeImageStream, true, true>::compute()
    {
        computeInternal(100, 100, 1, 1);
    }

    template <>
    std::unique_ptr<FakeImageStream> CreateStreamIoAlgorithm<FakeImageStream, true, true>::makeProbe()
    {
        // Must keep the same arguments as compute() above, or the probe would answer for a
        // different stream than the one created.
        return std::make_unique<FakeImageStream>(100, 100, 1, 1);
    }

    template <>
    void CreateStreamIoAlgorithm<FakeTrackingStream, true, true>::compute()
    {
        computeInternal(std::string(kTrackingName));
    }

    template <>
    std::unique_ptr<FakeTrackingStream> CreateStreamIoAlgorithm<FakeTrackingStream, true, true>::makeProbe()
    {
        // Shares the name constant with compute(), so the two can't drift apart.
        return std::make_unique<FakeTrackingStream>(kTrackingName);
    }
}
