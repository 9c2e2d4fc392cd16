// Internal to Host/imagemath: the GPU evaluator behind ArrayGl::assignGl. It assembles a fragment shader
// around the tree's text, compiles it once per distinct text (the cache lives for the process and is shared by
// the context group), and draws into every layer of the target's texture on the calling thread's context,
// without flushing it: the caller flushes (GL::flush) before another context reads the target.
//
// Stores follow the CPU rule: 8- and 16-bit targets get the 32-bit signed rounding (halves away from zero,
// saturated) of (v + shift) x scale and keep its low bits, written exactly into their integer or unsigned
// normalised texture; float and half-float targets get the float value. A tree that reads its own target reads
// it in place: each fragment reads only the texel it writes, through framebuffer fetch where the driver offers
// it, else with texelFetch after a texture barrier.
#pragma once

#include "Host/imagemath/ImageMathTypes.h"

#include <cstdint>
#include <string>

namespace Veltrano::ImageMath::internal
{
    class ArrayGl;
    class GlExprInterface;

    class GpuEvaluator
    {
    public:
        // See ArrayGl::assignGl.
        static bool evaluate(ArrayGl& target, const GlExprInterface& root, const PixelBox* within = nullptr);

        // The vertex shader of every evaluation: one triangle that covers the target.
        static const char* vertexShaderText();
        // The fragment shader for `root` assigned to `target` (tags the tree); needs no OpenGL. Empty when the
        // target has no image of a pixel type and channel count that a texture can hold. With framebufferFetch,
        // operands over the target read the output's value (GL_EXT_shader_framebuffer_fetch) instead of
        // sampling the texture.
        static std::string fragmentShaderText(const ArrayGl& target, const GlExprInterface& root,
                                              bool framebufferFetch = false);

        // Programs compiled so far in this process (for tests and benchmarks of the cache).
        static uint64_t programsCompiled();
    };
}
