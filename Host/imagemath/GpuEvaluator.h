// Internal to Host/imagemath: the GPU evaluator behind ArrayGl::assignGl. It assembles a fragment shader
// around the tree's text, compiles it once per distinct text (the cache lives for the process and is shared
// by the context group), and draws into every layer of the target's texture on the calling thread's context.
#pragma once

#include <cstdint>

namespace Veltrano::ImageMath::internal
{
    class ArrayGl;
    class GlExprInterface;

    class GpuEvaluator
    {
    public:
        // See ArrayGl::assignGl.
        static bool evaluate(ArrayGl& target, const GlExprInterface& root);

        // Programs compiled so far in this process (for tests and benchmarks of the cache).
        static uint64_t programsCompiled();
    };
}
