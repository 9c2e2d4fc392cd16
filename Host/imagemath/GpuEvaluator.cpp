// GpuEvaluator: see the header.
#include "Host/imagemath/GpuEvaluator.h"

#include "Host/core/Log.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/GlImage.h"
#include "Host/gl/OpenGl_p.h"
#include "Host/gl/Program.h"
#include "Host/image/SharedImage.h"
#include "Host/imagemath/ArrayGl.h"
#include "Host/imagemath/ExprInterface.h"
#include "Host/imagemath/GlslText.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        const char* const kCategory = "ImageMath";

        std::atomic<uint64_t> g_compiled{0};

        struct CachedProgram
        {
            std::unique_ptr<GL::Program> program;    // null: the text did not build (said once)
            // Uniform values are program state: one evaluation at a time uploads and draws with it.
            std::mutex use;
        };

        struct ProgramCache
        {
            std::mutex mutex;
            std::unordered_map<std::string, std::unique_ptr<CachedProgram>> programs;    // guarded by mutex
        };

        ProgramCache& cache()
        {
            // Never destroyed: programs may still be in use by threads that outlive static destruction.
            static auto* c = new ProgramCache;
            return *c;
        }

        CachedProgram* program(const std::string& fragment)
        {
            ProgramCache& c = cache();
            std::lock_guard<std::mutex> lock(c.mutex);
            auto found = c.programs.find(fragment);
            if (found != c.programs.end())
                return found->second.get();
            auto entry = std::make_unique<CachedProgram>();
            std::string log;
            entry->program = GL::Program::create(GpuEvaluator::vertexShaderText(), fragment, &log);
            if (entry->program)
                ++g_compiled;
            else
                VELTRANO_LOG(3, kCategory, "GPU evaluation declined: the shader does not build (" << log
                                                                                                  << ")\n" << fragment);
            return c.programs.emplace(fragment, std::move(entry)).first->second.get();
        }

        // Whether the contexts offer coherent framebuffer fetch. Asked once, with a current context: every
        // context of the process is made by the one driver.
        bool framebufferFetchOffered()
        {
            static const bool offered = [] {
                GLint count = 0;
                glGetIntegerv(GL_NUM_EXTENSIONS, &count);
                for (GLint i = 0; i < count; ++i)
                {
                    const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
                    if (name && std::strcmp(name, "GL_EXT_shader_framebuffer_fetch") == 0)
                        return true;
                }
                return false;
            }();
            return offered;
        }

        // The framebuffer of the evaluations on the calling thread's current context, made once per context and
        // kept: a framebuffer made for each evaluation would make llvmpipe end its batch at every one, so that
        // each pass of a frame would travel through the whole target in memory. It keeps its last attachment
        // (and so that texture's storage) until the next evaluation in the context attaches another.
        // Framebuffers belong to one context and the thread may have made some in others: a remembered name is
        // taken only where it names a framebuffer with this label, which only this function gives, and an
        // evaluation holds it only while it runs, on the one thread where the context is current.
        GLuint evaluationFramebuffer()
        {
            static const char kLabel[] = "image math evaluation";
            thread_local std::vector<GLuint> made;
            for (GLuint name : made)
            {
                if (!glIsFramebuffer(name))
                    continue;
                char label[sizeof kLabel] = {};
                GLsizei length = 0;
                glGetObjectLabel(GL_FRAMEBUFFER, name, static_cast<GLsizei>(sizeof label), &length, label);
                if (length == static_cast<GLsizei>(sizeof kLabel - 1) && std::memcmp(label, kLabel, sizeof kLabel - 1) == 0)
                    return name;
            }
            GLuint name = 0;
            glCreateFramebuffers(1, &name);
            glObjectLabel(GL_FRAMEBUFFER, name, -1, kLabel);
            // The oldest is forgotten, not deleted: it belongs to a context that may not be current anywhere
            // now, and is released with that context.
            if (made.size() >= 8)
                made.erase(made.begin());
            made.push_back(name);
            return name;
        }

        bool drawable(const ImageDescriptor& d)
        {
            switch (d.pixelType)
            {
            case PixelType::UByte:
            case PixelType::UShort:
            case PixelType::Byte:
            case PixelType::Short:
            case PixelType::Float:
            case PixelType::HalfFloat: return d.channels >= 1 && d.channels <= 4 && d.isValid();
            default: return false;
            }
        }

        void collectImages(const GlExprInterface& node, std::vector<const ArrayGl*>& images)
        {
            if (const auto* image = dynamic_cast<const ArrayGl*>(&node))
                images.push_back(image);
            for (const GlExprInterface* child : node.children())
                collectImages(*child, images);
        }

        // The rounding of the CPU's store: halves away from zero (without adding 0.5, which would round the
        // float below 0.5 up), saturated to 32 bits, NaN 0.
        const char* const kStoreFunction =
            "int storeRounded(float s)\n"
            "{\n"
            "    if (isnan(s)) return 0;\n"
            "    if (s >= 2147483648.0) return 2147483647;\n"
            "    if (s <= -2147483648.0) return -2147483647 - 1;\n"
            "    float t = trunc(s);\n"
            "    return int(t + (abs(s - t) >= 0.5 ? sign(s) : 0.0));\n"
            "}\n";
    }

    const char* GpuEvaluator::vertexShaderText()
    {
        return "#version 450 core\n"
               "void main()\n"
               "{\n"
               "    gl_Position = vec4(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0, 0.0, 1.0);\n"
               "}\n";
    }

    std::string GpuEvaluator::fragmentShaderText(const ArrayGl& target, const GlExprInterface& root,
                                                 bool framebufferFetch)
    {
        const SharedImage* image = target.glImage();
        if (!image)
            return {};
        const ImageDescriptor d = image->descriptor();
        if (!drawable(d))
            return {};
        const int channels = d.channels;
        // Operands over the target read the output's value for the text of this call only.
        std::vector<const ArrayGl*> readers;
        if (framebufferFetch)
        {
            std::vector<const ArrayGl*> operands;
            collectImages(root, operands);
            for (const ArrayGl* operand : operands)
                if (operand->glImage() == image)
                    readers.push_back(operand);
        }
        for (const ArrayGl* reader : readers)
            reader->m_readsOutput = true;
        const std::string expression = root.evalString(true);
        for (const ArrayGl* reader : readers)
            reader->m_readsOutput = false;
        std::vector<int> ints{0};
        std::string uniforms;
        root.getUniformDefinitionList(uniforms, ints, "");
        std::string variables;
        root.getVariableDefinitionList(variables, ints, "");

        const bool integer = d.pixelType == PixelType::Byte || d.pixelType == PixelType::Short;
        const bool normalised = d.pixelType == PixelType::UByte || d.pixelType == PixelType::UShort;
        std::string text = "#version 450 core\n";
        if (!readers.empty())
            text += "#extension GL_EXT_shader_framebuffer_fetch : require\n";
        text += "uniform int layer;\n"
                "uniform float targetShift;\n"
                "uniform float targetScale;\n";
        text += uniforms;
        text += std::string("layout(location = 0) ") + (readers.empty() ? "out " : "inout ") +
                (integer ? "ivec4 " : "vec4 ") + ArrayGl::kOutputName + ";\n";
        if (integer || normalised)
            text += kStoreFunction;
        text += "void main()\n{\n";
        text += variables;
        const std::string type = glslFloatType(channels);
        text += "    " + type + " v = " + type + "(" + expression + ");\n";
        if (target.glIgnoreShiftAndScale())
            text += "    " + type + " s = v;\n";
        else
            text += "    " + type + " s = (v + targetShift) * targetScale;\n";
        static const char* const padding[] = {"", "s, 0.0, 0.0, 1.0", "s, 0.0, 1.0", "s, 1.0", "s"};
        text += std::string("    vec4 s4 = vec4(") + padding[channels] + ");\n";
        if (!integer && !normalised)
        {
            text += "    fragColor = s4;\n}\n";
            return text;
        }
        text += "    ivec4 c = ivec4(storeRounded(s4.x), storeRounded(s4.y), storeRounded(s4.z), "
                "storeRounded(s4.w));\n";
        switch (d.pixelType)
        {
        case PixelType::UByte: text += "    fragColor = vec4(c & 255) / 255.0;\n"; break;
        case PixelType::UShort: text += "    fragColor = vec4(c & 65535) / 65535.0;\n"; break;
        case PixelType::Byte: text += "    fragColor = (c << 24) >> 24;\n"; break;
        default: text += "    fragColor = (c << 16) >> 16;\n"; break;
        }
        text += "}\n";
        return text;
    }

    uint64_t GpuEvaluator::programsCompiled()
    {
        return g_compiled.load();
    }

    bool GpuEvaluator::evaluate(ArrayGl& target, const GlExprInterface& root, const PixelBox* within)
    {
        if (root.exprInterface().deviceStrategy() <= 0 || target.glDeviceStrategy() <= 0)
            return false;
        SharedImage* image = target.glImage();
        // An image without a texture stays on the CPU (uploading it to draw and downloading it again would cost
        // more than the evaluation); asked first, so that CPU-only work never opens the OpenGL display.
        if (!image || !image->hasRepresentation(typeid(GlImage)))
            return false;
        const ImageDescriptor d = image->descriptor();
        if (!drawable(d) || !GL::ContextManager::get().hasCurrent())
            return false;
        const PixelBox box = within ? within->clippedTo(d.width, d.height, d.slices)
                                    : PixelBox{0, 0, 0, d.width, d.height, d.slices};
        if (box.isEmpty())
            return true;
        auto texture = std::dynamic_pointer_cast<GlImage>(image->sync(typeid(GlImage)));
        if (!texture || !texture->isValid() || texture->internalFormat() != GlImage::internalFormatFor(d))
            return false;

        // Every image the tree reads must have a texture; the target itself is read in place (below).
        std::vector<const ArrayGl*> operands;
        collectImages(root, operands);
        std::vector<std::shared_ptr<GlImage>> held;
        bool readsTarget = false;
        for (const ArrayGl* operand : operands)
        {
            SharedImage* source = operand->glImage();
            if (!source)
                return false;
            if (source == image)
            {
                readsTarget = true;
                continue;
            }
            auto sourceTexture = std::dynamic_pointer_cast<GlImage>(source->sync(typeid(GlImage)));
            if (!sourceTexture || !sourceTexture->isValid())
                return false;
            operand->m_texture = sourceTexture->texture();
            held.push_back(std::move(sourceTexture));
        }

        const bool fetch = readsTarget && framebufferFetchOffered();
        const std::string fragment = fragmentShaderText(target, root, fetch);
        if (fragment.empty())
            return false;
        CachedProgram* cached = program(fragment);
        if (!cached->program)
            return false;

        const GLuint framebuffer = evaluationFramebuffer();
        const bool layered = texture->target() == GL_TEXTURE_3D;
        if (layered)
            glNamedFramebufferTextureLayer(framebuffer, GL_COLOR_ATTACHMENT0, texture->texture(), 0, 0);
        else
            glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture->texture(), 0);
        glNamedFramebufferDrawBuffer(framebuffer, GL_COLOR_ATTACHMENT0);
        if (glCheckNamedFramebufferStatus(framebuffer, GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            return false;

        // Without framebuffer fetch, the tree reads its target through texelFetch at the fragment's own texel
        // (see ArrayGl), which each fragment reads once before writing it: a feedback loop OpenGL defines once a
        // barrier orders the earlier draws' writes before these reads. Cheaper than a copy of the whole target
        // per evaluation, though still a gather per fragment where framebuffer fetch reads the tile in place.
        if (readsTarget && !fetch)
        {
            for (const ArrayGl* operand : operands)
                if (operand->glImage() == image)
                    operand->m_texture = texture->texture();
            glTextureBarrier();
        }

        GLint previousFramebuffer = 0, previousProgram = 0, previousVertexArray = 0;
        GLint previousViewport[4] = {0, 0, 0, 0}, previousScissor[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousFramebuffer);
        glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousVertexArray);
        glGetIntegerv(GL_VIEWPORT, previousViewport);
        glGetIntegerv(GL_SCISSOR_BOX, previousScissor);
        const GLboolean blend = glIsEnabled(GL_BLEND), scissor = glIsEnabled(GL_SCISSOR_TEST),
                        depth = glIsEnabled(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        // The box by scissor: the rasteriser then shades only the fragments inside it (on llvmpipe only the
        // tiles it touches), where a whole-target pass would cost as much for a disc of a few pixels.
        glEnable(GL_SCISSOR_TEST);
        glScissor(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
        GLuint vertexArray = 0;
        glCreateVertexArrays(1, &vertexArray);
        glBindVertexArray(vertexArray);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
        glViewport(0, 0, d.width, d.height);
        {
            std::lock_guard<std::mutex> lock(cached->use);
            GL::Program& p = *cached->program;
            p.use();
            p.setArgument("targetShift", d.shift);
            p.setArgument("targetScale", d.scale);
            std::vector<int> units{0};
            root.setArguments(p, units, "");
            for (int layer = box.z0; layer < box.z1; ++layer)
            {
                if (layered && layer > 0)
                    glNamedFramebufferTextureLayer(framebuffer, GL_COLOR_ATTACHMENT0, texture->texture(), 0, layer);
                p.setInt("layer", layer);
                glDrawArrays(GL_TRIANGLES, 0, 3);
            }
        }
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(previousFramebuffer));
        glBindVertexArray(static_cast<GLuint>(previousVertexArray));
        glUseProgram(static_cast<GLuint>(previousProgram));
        glViewport(previousViewport[0], previousViewport[1], previousViewport[2], previousViewport[3]);
        glScissor(previousScissor[0], previousScissor[1], previousScissor[2], previousScissor[3]);
        if (blend)
            glEnable(GL_BLEND);
        if (!scissor)
            glDisable(GL_SCISSOR_TEST);
        if (depth)
            glEnable(GL_DEPTH_TEST);
        glDeleteVertexArrays(1, &vertexArray);
        for (const ArrayGl* operand : operands)
            operand->m_texture = 0;
        // Not flushed: the next evaluation into the same target joins the same batch of the driver (on llvmpipe
        // one scene, run tile by tile with each tile in cache through all its passes). The caller flushes before
        // another context reads the result, as after any write to a texture (see GlImage).
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR)
        {
            VELTRANO_LOG(4, kCategory, "GPU evaluation into a " << d.width << "x" << d.height << "x" << d.slices
                                                                << " texture failed with OpenGL error 0x" << std::hex
                                                                << error);
            return false;
        }
        image->setDirty(typeid(GlImage));
        return true;
    }
}
