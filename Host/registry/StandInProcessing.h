// The stand-in's own per-image processing algorithms, which the host offers by name to the stream algorithm
// executor: an algorithm factory "Base" with "Base.BasicProcessing" ("Processing;Basic Processing") and
// "Base.CommonFilters" ("Processing;Common Filters"), and a controller factory "Base" that gives both the
// generic parameter panel. The host application registers them at start-up; tests in their fixtures.
#pragma once

namespace Veltrano
{
    // Hands both factories to the FactoryRegistry once per process; later calls do nothing. Returns whether
    // this call registered them.
    bool registerStandInProcessing();
} // namespace Veltrano
