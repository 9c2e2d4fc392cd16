// ArrayGl: the image operand's GLSL and the entry of the GPU evaluator.
#include "Host/imagemath/ArrayGl.h"

#include "Host/gl/OpenGl_p.h"
#include "Host/gl/Program.h"
#include "Host/image/SharedImage.h"
#include "Host/imagemath/GlslText.h"
#include "Host/imagemath/GpuEvaluator.h"

namespace Veltrano::ImageMath::internal
{
    namespace
    {
        // The sampler type of a texture of the stand-in's formats (see GlImage): integer formats for signed 8-
        // and 16-bit and all 32-bit integers, float (normalised or not) for the rest.
        std::string samplerType(const ImageDescriptor& d)
        {
            const char* prefix = "";
            switch (d.pixelType)
            {
            case PixelType::Byte:
            case PixelType::Short:
            case PixelType::Int: prefix = "i"; break;
            case PixelType::UInt: prefix = "u"; break;
            default: break;
            }
            // The slice test must match the one in evalString(), which picks a three- or
            // two-component coordinate. A Short image of 20 slices gives "isampler3D", a UByte
            // image of one slice "sampler2D".
            return std::string(prefix) + (d.slices > 1 ? "sampler3D" : "sampler2D");
        }

        // The stored element as a float vec4: normalised formats are multiplied back to their integers. `texel`
        // is the fetched value as the format gives it (normalised, integer or float).
        std::string elementText(const std::string& texel, const ImageDescriptor& d)
        {
            switch (d.pixelType)
            {
            // A stored 200 arrives as about 0.7843; times 255 that is 200 give or take a float
            // error, which round() removes.
            case PixelType::UByte: return "round(" + texel + " * 255.0)";
            case PixelType::UShort: return "round(" + texel + " * 65535.0)";
            // Integer samplers return integer vectors, so the constructor converts them to float
            // for the arithmetic that follows. A float holds every integer exactly only up to
            // 16777216.
            case PixelType::Byte:
            case PixelType::Short:
            case PixelType::Int:
            case PixelType::UInt: return "vec4(" + texel + ")";
            default: return texel;
            }
        }
    }

    const char* const ArrayGl::kOutputName = "fragColor";

    ArrayGl::~ArrayGl() = default;

    std::string ArrayGl::evalString(bool root) const
    {
        // Names must exist before any text is built, since the text embeds m_name. Calls with root
        // false rely on the root having named the whole tree.
        if (root)
            tagAndAssignNamesHelper(this, "");
        const SharedImage* image = glImage();
        if (!image)
            return m_name;
        const ImageDescriptor d = image->descriptor();
        // A texel has four components at most, so the count is held to 1..4 and the surplus
        // components are cut off below.
        const int channels = std::min(std::max(d.channels, 1), 4);
        // gl_FragCoord lies at pixel centres, so 12.5 truncates to texel 12. For volumes the
        // surrounding shader has to provide `layer`.
        const std::string coordinate =
            d.slices > 1 ? "ivec3(ivec2(gl_FragCoord.xy), layer)" : "ivec2(gl_FragCoord.xy)";
        const std::string texel =
            m_readsOutput ? std::string(kOutputName) : "texelFetch(" + m_name + ", " + coordinate + ", 0)";
        std::string text = glsl::firstComponents(elementText(texel, d), 4, channels);
        // With scale 2 and shift 10, a stored 200 becomes 200 / 2 - 10 = 90. The two uniforms
        // named here are declared and set under the same condition in getUniformDefinitionList()
        // and setArguments(); the three must agree.
        if (!glIgnoreShiftAndScale())
            text = "(" + text + " / " + m_name + "_scale - " + m_name + "_shift)";
        return text;
    }

    // The first operand met for an image picks the name and becomes the declaring one; later
    // operands over that image copy the name and stay silent when uniforms are declared and set.
    // An operand without an image is keyed by its own address, so it shares with no other operand.
    void ArrayGl::tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const
    {
        // Operands over one image share one sampler.
        const void* address = glImage() ? static_cast<const void*>(glImage()) : static_cast<const void*>(this);
        const TaggingIndex key{address, std::type_index(typeid(ArrayGl))};
        m_prefix = prefix;
        auto found = names.find(key);
        if (found != names.end())
        {
            // The cast holds because entries under this key are stored below as the address of an
            // m_name.
            m_name = *static_cast<const std::string*>(found->second);
            m_declaring = false;
            return;
        }
        m_declaring = true;
        // A new counter starts at 0, so with an empty prefix the names run image0, image1 and so
        // on.
        int& counter = counters[std::type_index(typeid(ArrayGl))];
        m_name = prefix + "image" + std::to_string(counter++);
        // The map keeps a pointer into this node, so the node must stay alive while the map is in
        // use.
        names.emplace(key, &m_name);
    }

    void ArrayGl::getUniformDefinitionList(std::string& out, std::vector<int>&, const std::string&) const
    {
        const SharedImage* image = glImage();
        // A second declaration of the same uniform would not compile, hence only the declaring
        // operand writes one.
        if (!m_declaring || !image)
            return;
        out += "uniform " + samplerType(image->descriptor()) + " " + m_name + ";\n";
        if (!glIgnoreShiftAndScale())
            out += "uniform float " + m_name + "_shift;\nuniform float " + m_name + "_scale;\n";
    }

    // The operand is read inline in the text of evalString() and needs no variable of its own.
    void ArrayGl::getVariableDefinitionList(std::string&, std::vector<int>&, const std::string&) const {}

    std::string ArrayGl::uniformName(const std::string& prefix) const
    {
        // Swaps the prefix given at naming for the requested one: "a_image0" named under "a_"
        // becomes "b_image0" for "b_". If the name does not start with the stored prefix, the new
        // one goes in front of the whole name.
        const bool prefixed = !m_prefix.empty() && m_name.compare(0, m_prefix.size(), m_prefix) == 0;
        return prefix + (prefixed ? m_name.substr(m_prefix.size()) : m_name);
    }

    bool ArrayGl::setArguments(GL::Program& program, std::vector<int>& ints, const std::string& prefix) const
    {
        // False means that this operand set nothing; one that shares a sampler must not use up a
        // texture unit either.
        if (!m_declaring || !glImage())
            return false;
        if (ints.empty())
            ints.push_back(0);
        // The first entry is the running count of texture units for the whole tree, so each
        // declaring operand gets the next free unit.
        const int unit = ints[0]++;
        if (m_texture != 0)
            glBindTextureUnit(static_cast<GLuint>(unit), m_texture);
        const std::string name = uniformName(prefix);
        program.setInt(name.c_str(), unit);
        if (!glIgnoreShiftAndScale())
        {
            // Shift and scale travel as uniforms rather than as numbers in the text, so images
            // that differ only in them yield the same shader text.
            const ImageDescriptor d = glImage()->descriptor();
            program.setArgument((name + "_shift").c_str(), d.shift);
            program.setArgument((name + "_scale").c_str(), d.scale);
        }
        return true;
    }

    bool ArrayGl::setMagFilter(MagFilter filter)
    {
        const bool changed = m_magFilter != filter;
        if (changed)
            m_magFilter = filter;
        return changed;
    }

    bool ArrayGl::setWrap(Wrap wrap)
    {
        const bool changed = m_wrap != wrap;
        if (changed)
            m_wrap = wrap;
        return changed;
    }

    void ArrayGl::copySettingsFrom(const ArrayGl& other)
    {
        // The name, prefix and declaring flag stay, as they belong to the naming of the tree each
        // operand sits in.
        m_magFilter = other.m_magFilter;
        m_wrap = other.m_wrap;
        m_settings = other.m_settings;
    }

    bool ArrayGl::assignGl(const GlExprInterface& root, const PixelBox* within)
    {
        return GpuEvaluator::evaluate(*this, root, within);
    }
}
