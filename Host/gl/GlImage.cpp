// Texture allocation, format table and transfers of GlImage; see GlImage.h.
#include "Host/gl/GlImage.h"

#include "Host/core/Log.h"
#include "Host/gl/ContextManager.h"
#include "Host/gl/OpenGl_p.h"
#include "Host/image/MemImage.h"

#include <climits>
#include <optional>
#include <sstream>
#include <utility>

namespace Veltrano
{
    namespace
    {
        const char* const kCategory = "GL";

        // One row of the mapping from an image descriptor to OpenGL: how the texture stores its
        // texels, and how the matching elements lie in client memory.
        struct Format
        {
            GLenum internal;
            GLenum format;    // of the client-side elements
            GLenum type;      // of the client-side elements
        };

        // Rows: pixel type; columns: 1 to 4 channels.
        std::optional<Format> formatFor(const ImageDescriptor& d)
        {
            // Must come before the tables are indexed, since they hold exactly four entries.
            if (d.channels < 1 || d.channels > 4)
                return std::nullopt;
            const int c = d.channels - 1;
            static const GLenum normalised[] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
            // OpenGL rejects a transfer that pairs an integer texture with a plain client format
            // such as GL_RG, so the integer pixel types need these _INTEGER forms.
            static const GLenum integer[] = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};
            auto pick = [c](const GLenum(&formats)[4], const GLenum* clientFormats, GLenum type) {
                return Format{formats[c], clientFormats[c], type};
            };
            // The pixel type picks the row and c the column. A UShort image with 2 channels has c
            // = 1 and gets GL_RG16, GL_RG and GL_UNSIGNED_SHORT; a Short image of the same shape
            // gets GL_RG16I, GL_RG_INTEGER and GL_SHORT.
            switch (d.pixelType)
            {
            case PixelType::UByte:
                return pick({GL_R8, GL_RG8, GL_RGB8, GL_RGBA8}, normalised, GL_UNSIGNED_BYTE);
            case PixelType::UShort:
                return pick({GL_R16, GL_RG16, GL_RGB16, GL_RGBA16}, normalised, GL_UNSIGNED_SHORT);
            case PixelType::Byte:
                return pick({GL_R8I, GL_RG8I, GL_RGB8I, GL_RGBA8I}, integer, GL_BYTE);
            case PixelType::Short:
                return pick({GL_R16I, GL_RG16I, GL_RGB16I, GL_RGBA16I}, integer, GL_SHORT);
            case PixelType::Int:
                return pick({GL_R32I, GL_RG32I, GL_RGB32I, GL_RGBA32I}, integer, GL_INT);
            case PixelType::UInt:
                return pick({GL_R32UI, GL_RG32UI, GL_RGB32UI, GL_RGBA32UI}, integer, GL_UNSIGNED_INT);
            case PixelType::HalfFloat:
                // Main memory holds half-float images as floats; OpenGL converts on the way in and out.
                return pick({GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F}, normalised, GL_FLOAT);
            case PixelType::Float:
                return pick({GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}, normalised, GL_FLOAT);
            // Pixel types without a case have no texture format; callers turn the empty result
            // into an invalid image or a 0.
            default:
                return std::nullopt;
            }
        }

        // Tightly packed client memory for the span of one transfer, whatever the context had set before.
        class PackingScope
        {
        public:
            // Needs a current context, and saves each setting before changing it so that the
            // destructor can put it back. This matters when the transfer runs in the caller's own
            // context rather than in a helper.
            PackingScope()
            {
                glGetIntegerv(GL_UNPACK_ALIGNMENT, &m_unpackAlignment);
                glGetIntegerv(GL_PACK_ALIGNMENT, &m_packAlignment);
                glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &m_unpackBuffer);
                glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &m_packBuffer);
                // With OpenGL's default alignment of 4, a row of 5 RGB8 pixels (15 bytes) would be
                // taken as 16 bytes long, and each following row would be read or written at the
                // wrong offset.
                glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
                glPixelStorei(GL_PACK_ALIGNMENT, 1);
                // While a pixel buffer is bound, OpenGL takes the data pointer of a transfer as an
                // offset into that buffer, not as a memory address.
                glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
                glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            }
            // Has to run while the context that the constructor saw is still current, otherwise
            // the saved values would land in another context.
            ~PackingScope()
            {
                glPixelStorei(GL_UNPACK_ALIGNMENT, m_unpackAlignment);
                glPixelStorei(GL_PACK_ALIGNMENT, m_packAlignment);
                glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(m_unpackBuffer));
                glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(m_packBuffer));
            }
            // A copy would restore the saved state a second time, possibly over settings made in
            // between.
            PackingScope(const PackingScope&) = delete;
            PackingScope& operator=(const PackingScope&) = delete;

        private:
            // The constructor overwrites these with the context's values; the initialisers equal
            // OpenGL's own initial state.
            GLint m_unpackAlignment = 4, m_packAlignment = 4, m_unpackBuffer = 0, m_packBuffer = 0;
        };

        // Describes a descriptor for the log lines. Only the pixel type is in hexadecimal;
        // std::hex stays in force on a stream, hence the std::dec before the channel count.
        std::string shapeText(const ImageDescriptor& d)
        {
            std::ostringstream text;
            text << d.width << "x" << d.height << "x" << d.slices << " image of pixel type 0x" << std::hex
                 << static_cast<unsigned>(d.pixelType) << std::dec << " with " << d.channels << " channel(s)";
            return text.str();
        }
    }

    // Each failure returns early with m_texture still 0, which is what isValid tests, so callers
    // check the object after construction. Nothing is allocated until both the descriptor and the
    // requested format have been accepted.
    GlImage::GlImage(const ImageDescriptor& descriptor, unsigned int internalFormat, const void* data)
        : Image(descriptor)
    {
        const std::optional<Format> format = formatFor(descriptor);
        if (!descriptor.isValid() || !format)
        {
            VELTRANO_LOG(3, kCategory, "GlImage: no OpenGL texture format for a " << shapeText(descriptor));
            return;
        }
        // The client format and type in the table fit only the table's own internal format, so a
        // different one is turned down rather than converted.
        if (internalFormat != 0 && internalFormat != format->internal)
        {
            VELTRANO_LOG(3, kCategory, "GlImage: internal format 0x" << std::hex << internalFormat
                                                                      << " is not offered for a "
                                                                      << shapeText(descriptor) << "; pass 0");
            return;
        }
        // One slice gives a 2D texture, 2 or more a 3D one. transfer and copy choose their calls
        // by the stored target, so it must agree with the storage allocated below.
        const GLenum target = descriptor.slices > 1 ? GL_TEXTURE_3D : GL_TEXTURE_2D;
        // Both locals keep these values if the function below is not run, which the code after it
        // relies on.
        GLuint texture = 0;
        GLenum error = GL_NO_ERROR;
        GL::ContextManager::get().runWithOpenGL(
            [&] {
                // The calls name the texture directly instead of binding it, so the texture
                // bindings of the caller's context stay as they were.
                glCreateTextures(target, 1, &texture);
                // Integer textures cannot be sampled with linear filtering, so nearest is the
                // setting that works for every format in the table.
                glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                glTextureParameteri(texture, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                glTextureParameteri(texture, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glTextureParameteri(texture, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
                glTextureParameteri(texture, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
                if (target == GL_TEXTURE_3D)
                    glTextureStorage3D(texture, 1, format->internal, descriptor.width, descriptor.height,
                                       descriptor.slices);
                else
                    glTextureStorage2D(texture, 1, format->internal, descriptor.width, descriptor.height);
                error = glGetError();
                // The name was already created when the allocation failed, so it is deleted here,
                // where a context is certain to be current.
                if (error != GL_NO_ERROR)
                    glDeleteTextures(1, &texture);
            },
            false);
        if (error != GL_NO_ERROR)
        {
            VELTRANO_LOG(4, kCategory, "GlImage: allocating the texture of a " << shapeText(descriptor)
                                                                                << " failed with OpenGL error 0x"
                                                                                << std::hex << error);
            return;
        }
        // Without OpenGL the function did not run: error is still GL_NO_ERROR, texture is 0, and
        // this assignment leaves the image invalid.
        m_texture = texture;
        m_target = target;
        m_internalFormat = format->internal;
        // transfer reads m_texture and m_target, so the upload can only follow the assignments
        // above.
        if (m_texture != 0 && data)
            transfer(data, nullptr, 0);
    }

    // Exchanging the name for 0 keeps a single owner: the destructor of `other` then finds nothing
    // to delete. The target and format of `other` remain but mean nothing without a texture.
    GlImage::GlImage(GlImage&& other) noexcept
        : Image(other.m_descriptor)
        , m_texture(std::exchange(other.m_texture, 0))
        , m_target(other.m_target)
        , m_internalFormat(other.m_internalFormat)
    {
    }

    GlImage::~GlImage()
    {
        // True for an image that failed to allocate or was moved from.
        if (m_texture == 0)
            return;
        const GLuint texture = m_texture;
        GL::ContextManager::get().runWithOpenGL([texture] { glDeleteTextures(1, &texture); }, false);
    }

    // The shape test comes first because transfer takes a bare pointer and computes the extent
    // from this image's descriptor; a smaller memory image would be read past its end.
    bool GlImage::upload(const MemImage& image)
    {
        return sameShape(image, "upload") && transfer(image.rawPointer(), nullptr, 0);
    }

    bool GlImage::download(MemImage& image) const
    {
        if (!sameShape(image, "download"))
            return false;
        // glGetTextureImage takes the buffer size as a 32-bit int.
        if (image.storageSize() > static_cast<size_t>(INT_MAX))
        {
            // The limit is INT_MAX, 2,147,483,647 bytes. An image of 32768 x 32768 with two
            // one-byte channels needs 2,147,483,648 bytes, one too many.
            VELTRANO_LOG(3, kCategory, "GlImage: download of a " << shapeText(m_descriptor)
                                                                 << " exceeds 2 GiB, the most one read can take");
            return false;
        }
        // The size goes along as the bound for glGetTextureImage, which reports an error instead
        // of writing past it.
        return transfer(nullptr, image.rawPointer(), image.storageSize());
    }

    // Allocates a second texture through the public constructor and has OpenGL copy level 0 into
    // it. On a failure the unique_ptr deletes the new texture, so nothing half-made reaches the
    // caller.
    std::unique_ptr<GlImage> GlImage::copy() const
    {
        if (m_texture == 0)
        {
            VELTRANO_LOG(3, kCategory, "GlImage: copy of an image without a texture");
            return nullptr;
        }
        auto result = std::make_unique<GlImage>(m_descriptor);
        // The constructor has already logged the reason.
        if (!result->isValid())
            return nullptr;
        const ImageDescriptor& d = m_descriptor;
        GLenum error = GL_NO_ERROR;
        const bool ran = GL::ContextManager::get().runWithOpenGL(
            [&] {
                // Both textures come from the same descriptor, so their formats and sizes agree as
                // this call requires. For a 2D texture d.slices is 1, the depth it expects there.
                glCopyImageSubData(m_texture, m_target, 0, 0, 0, 0, result->m_texture, m_target, 0, 0, 0, 0, d.width,
                                   d.height, d.slices);
                error = glGetError();
            },
            false);
        // Tested before the error code, which still reads GL_NO_ERROR when nothing was run.
        if (!ran)
            return nullptr;
        if (error != GL_NO_ERROR)
        {
            VELTRANO_LOG(4, kCategory, "GlImage: copying the texture of a " << shapeText(d)
                                                                             << " failed with OpenGL error 0x"
                                                                             << std::hex << error);
            return nullptr;
        }
        return result;
    }

    unsigned int GlImage::internalFormatFor(const ImageDescriptor& descriptor)
    {
        const std::optional<Format> format = formatFor(descriptor);
        // formatFor looks only at pixel type and channels, so the descriptor's validity is tested
        // separately.
        return descriptor.isValid() && format ? format->internal : 0;
    }

    // The common gate of upload and download: it establishes that a texture exists and that the
    // memory image has its exact shape. `operation` only names the caller in the log line.
    bool GlImage::sameShape(const MemImage& image, const char* operation) const
    {
        if (m_texture == 0)
        {
            VELTRANO_LOG(3, kCategory, "GlImage: " << operation << " on an image without a texture");
            return false;
        }
        const ImageDescriptor& d = image.descriptor();
        if (d.pixelType != m_descriptor.pixelType || d.width != m_descriptor.width ||
            d.height != m_descriptor.height || d.slices != m_descriptor.slices ||
            d.channels != m_descriptor.channels)
        {
            VELTRANO_LOG(3, kCategory, "GlImage: " << operation << " between the texture of a "
                                                   << shapeText(m_descriptor) << " and a memory "
                                                   << shapeText(d));
            return false;
        }
        return true;
    }

    // Moves the whole image in one direction: a non-null uploadData means upload, otherwise the
    // texture is read into downloadData. downloadBytes matters only for reading. Callers have to
    // make sure that there is a texture and that the memory fits the descriptor.
    bool GlImage::transfer(const void* uploadData, void* downloadData, size_t downloadBytes) const
    {
        // Dereferenced below without a test: a texture exists only if the constructor found a
        // format for this same descriptor.
        const std::optional<Format> format = formatFor(m_descriptor);
        const ImageDescriptor& d = m_descriptor;
        GLenum error = GL_NO_ERROR;
        const bool ran = GL::ContextManager::get().runWithOpenGL(
            [&] {
                // Created inside the function because the settings belong to the context, and only
                // here is the one used for the transfer current.
                PackingScope packing;
                if (uploadData && m_target == GL_TEXTURE_3D)
                    glTextureSubImage3D(m_texture, 0, 0, 0, 0, d.width, d.height, d.slices, format->format,
                                        format->type, uploadData);
                else if (uploadData)
                    glTextureSubImage2D(m_texture, 0, 0, 0, d.width, d.height, format->format, format->type,
                                        uploadData);
                else
                    glGetTextureImage(m_texture, 0, format->format, format->type,
                                      static_cast<GLsizei>(downloadBytes), downloadData);
                error = glGetError();
            },
            false);
        if (ran && error == GL_NO_ERROR)
            return true;
        // When nothing was run, runWithOpenGL has already written its own line.
        if (ran)
            VELTRANO_LOG(4, kCategory, "GlImage: " << (uploadData ? "upload to" : "download from")
                                                   << " the texture of a " << shapeText(d)
                                                   << " failed with OpenGL error 0x" << std::hex << error);
        return false;
    }
}
