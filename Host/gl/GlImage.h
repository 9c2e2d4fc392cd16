// An image held as an OpenGL texture of the shared context group: 2D for one slice, 3D (one layer per slice)
// for more. Every operation works on any thread: it uses the thread's current context or, when there is none,
// a helper context through ContextManager::runWithOpenGL. The texture's content is not synchronised: one
// thread writes it before the image is shared, and a thread that wrote it flushes before another context reads.
//
// Internal formats by pixel type: unsigned 8- and 16-bit are normalised (R8, RG16, ...); signed 8- and 16-bit
// and all 32-bit integers are integer formats (R8I, R16I, R32I, R32UI, ...), since a signed normalised texture
// reads -128 back as -127; half float and float are R16F and R32F and their forms. Double images and images of
// more than four channels have no texture. Filtering is NEAREST and wrapping CLAMP_TO_EDGE.
#pragma once

#include "Host/image/Image.h"

#include <memory>

namespace Veltrano
{
    class MemImage;

    class GlImage : public Image
    {
    public:
        // Allocates the texture for the descriptor. internalFormat 0 picks the format of the table above, which
        // is also the only other value accepted. data, when not null, is the initial content in the element layout
        // of a MemImage of the descriptor (a half-float image as 32-bit floats); null leaves the texture
        // undefined. When the descriptor has no texture format, or OpenGL is unavailable or refuses, the image is
        // invalid (logged).
        explicit GlImage(const ImageDescriptor& descriptor, unsigned int internalFormat = 0,
                         const void* data = nullptr);
        // Takes the texture over; `other` is left invalid.
        GlImage(GlImage&& other) noexcept;
        // Deletes the texture, through a helper context when the thread has none.
        ~GlImage() override;

        Location location() const override { return OPENGL; }

        bool isValid() const { return m_texture != 0; }
        // The OpenGL texture name; 0 when invalid.
        unsigned int texture() const { return m_texture; }
        // GL_TEXTURE_2D or GL_TEXTURE_3D.
        unsigned int target() const { return m_target; }
        unsigned int internalFormat() const { return m_internalFormat; }

        // Copies the elements of `image` into the texture. False (logged) when this image is invalid or `image`
        // differs in pixel type, size or channels.
        bool upload(const MemImage& image);
        // Copies the texture into the elements of `image`, under the same conditions as upload.
        bool download(MemImage& image) const;
        // A new texture of the same descriptor holding a copy of this one's texels, copied by OpenGL without
        // passing through main memory (queued on the context: a reader on another context needs the caller's
        // flush first, as after any write). Null (logged) when this image is invalid or the copy cannot be made.
        std::unique_ptr<GlImage> copy() const;

        // The internal format the table above gives for a descriptor; 0 when it has none.
        static unsigned int internalFormatFor(const ImageDescriptor& descriptor);

    private:
        bool transfer(const void* uploadData, void* downloadData, size_t downloadBytes) const;
        bool sameShape(const MemImage& image, const char* operation) const;

        unsigned int m_texture = 0;
        unsigned int m_target = 0;
        unsigned int m_internalFormat = 0;
    };
}
