// The mirror of an image operand: a sampler uniform read with texelFetch at the fragment's own texel (or, for an
// operand over the target itself where the driver offers it, the framebuffer's own value at the fragment),
// through the image's shift and scale as on the CPU; and, on the target of an assignment, the GPU evaluator
// (assignGl). The node that derives from it tells which image it stands for through the hooks below.
#pragma once

#include "Host/image/ImageDescriptor.h"
#include "Host/imagemath/GlExprInterface.h"
#include "Host/imagemath/ImageMathTypes.h"

#include <cstdint>

namespace Veltrano
{
    class SharedImage;
}

namespace Veltrano::ImageMath::internal
{
    class ArrayGl : public GlExprInterface
    {
    public:
        // Settings of the GPU evaluator that nothing in the engine reads; carried along by copies.
        struct Settings
        {
            uint64_t reserved[2] = {0, 0};
        };

        ArrayGl() = default;
        ArrayGl(const ArrayGl& other) = default;
        ArrayGl& operator=(const ArrayGl&) = delete;
        ~ArrayGl() override;

        std::string evalString(bool root) const override;
        void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const override;
        void getUniformDefinitionList(std::string& out, std::vector<int>& ints,
                                      const std::string& prefix) const override;
        void getVariableDefinitionList(std::string& out, std::vector<int>& ints,
                                       const std::string& prefix) const override;
        bool setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const override;
        std::vector<GlExprInterface*> children() override { return {}; }
        std::vector<const GlExprInterface*> children() const override { return {}; }
        bool setMagFilter(MagFilter filter) override;
        bool setWrap(Wrap wrap) override;

        // Evaluates the tree `root` into this operand's image on the GPU, on the calling thread's current
        // context, and leaves the result in the image's texture (which becomes its newest representation). The
        // draws are queued, not flushed: flush (GL::flush) before another context reads the texture.
        // False, with the image untouched, when the GPU cannot take it: no current context, a device strategy
        // of 0 at the root or at this operand, an operand that is not an image with a texture, a texture that
        // cannot hold every stored value, or a shader that does not build (logged once per text).
        // With `within`, only the pixels of that box (clipped to the image) are drawn and the others keep their
        // texels; an empty box draws nothing and answers true wherever the tree is offered to an image with a
        // texture on a thread with a context (there is nothing for the CPU to do either).
        bool assignGl(const GlExprInterface& root, const PixelBox* within = nullptr);

        const std::string& glslName() const { return m_name; }
        MagFilter magFilter() const { return m_magFilter; }
        Wrap wrap() const { return m_wrap; }
        const Settings& settings() const { return m_settings; }

        // The name of the fragment shader's output, which an operand over the target may read.
        static const char* const kOutputName;

    protected:
        // The image this operand reads on the GPU; null for an operand over a typed memory image.
        virtual SharedImage* glImage() const = 0;
        virtual bool glIgnoreShiftAndScale() const = 0;
        virtual int32_t glDeviceStrategy() const = 0;

        // Takes over the sampling settings of another operand (not its name).
        void copySettingsFrom(const ArrayGl& other);

    private:
        friend class GpuEvaluator;

        std::string uniformName(const std::string& prefix) const;

        mutable std::string m_name = "uninitialized";
        mutable std::string m_prefix;
        mutable bool m_declaring = false;
        MagFilter m_magFilter = MagFilter::Nearest;
        Wrap m_wrap = Wrap::ClampToEdge;
        Settings m_settings;
        // Set by the GPU evaluator for one pass: the texture to read and its descriptor.
        mutable unsigned int m_texture = 0;
        mutable ImageDescriptor m_textureDescriptor;
        // Set by the GPU evaluator for one pass: the operand stands for the target and reads the value the
        // fragment's output holds before it is written (framebuffer fetch) instead of sampling the texture.
        mutable bool m_readsOutput = false;
    };
}
