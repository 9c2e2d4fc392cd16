// The OpenGL representation of SharedImage (Image::OPENGL, keyed by typeid(GlImage)), registered with
// SharedImage's representation mechanism when the library loads, so that the image module never depends on
// this one. An upload makes a new texture from a current memory image; a download makes a new memory image
// from a texture. Both run on the calling thread, with its context or a helper (see GlImage), under the
// SharedImage's lock. A descriptor without a texture format (double, more than four channels) cannot be
// uploaded: the sync fails with GlImage's one log line.
#include "Host/gl/GlImage.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"

namespace Veltrano
{
    namespace
    {
        std::shared_ptr<Image> upload(const std::shared_ptr<const MemImage>& memory)
        {
            if (!memory)
                return nullptr;
            auto texture = std::make_shared<GlImage>(memory->descriptor());
            if (!texture->isValid() || !texture->upload(*memory))
                return nullptr;
            return texture;
        }

        std::shared_ptr<MemImage> download(const Image& image)
        {
            const auto* texture = dynamic_cast<const GlImage*>(&image);
            if (!texture || !texture->isValid())
                return nullptr;
            // Not cleared first: the download writes every element, and a failed one hands nothing on.
            std::shared_ptr<MemImage> memory = MemImage::createUninitialised(texture->descriptor());
            if (!memory || !texture->download(*memory))
                return nullptr;
            return memory;
        }

        const bool registered = SharedImage::registerRepresentationKind(
            SharedImage::RepresentationKind{typeid(GlImage), Image::OPENGL, &upload, &download});
    }
}
