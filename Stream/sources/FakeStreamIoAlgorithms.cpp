// The compute() specialisations of the simulated streams' IO algorithms.
#include "Stream/sources/FakeStreamIoAlgorithms.h"

namespace Veltrano
{
    template <>
    void CreateStreamIoAlgorithm<FakeImageStream, true, true>::compute()
    {
        computeInternal(100, 100, 1, 1);
    }

    template <>
    void CreateStreamIoAlgorithm<FakeTrackingStream, true, true>::compute()
    {
        computeInternal(std::string("Fake Tracking Stream"));
    }
}
