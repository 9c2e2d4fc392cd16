// Base of every representation of an image: main memory (MemImage), an OpenGL texture, or another kind.
// A representation carries its own copy of the descriptor. Representations are owned through shared
// pointers by SharedImage; they are not synchronised.
#pragma once

#include "Host/image/ImageDescriptor.h"

namespace Veltrano
{
    class Image
    {
    public:
        enum Location : int
        {
            LOCATION_NONE = 0,
            MEMORY = 1,
            OPENGL = 2,
            OPENCL = 3,
            CUSTOM = 6,
        };

        explicit Image(const ImageDescriptor& descriptor) : m_descriptor(descriptor) {}
        virtual ~Image();
        Image(const Image&) = delete;
        Image& operator=(const Image&) = delete;

        virtual Location location() const = 0;

        const ImageDescriptor& descriptor() const { return m_descriptor; }
        PixelType type() const { return m_descriptor.pixelType; }
        int width() const { return m_descriptor.width; }
        int height() const { return m_descriptor.height; }
        int slices() const { return m_descriptor.slices; }
        int channels() const { return m_descriptor.channels; }
        const Eigen::Vector3d& spacing() const { return m_descriptor.spacing; }
        // Changes only the metadata; the elements stay.
        void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);

        // Whether b can take a's place without new storage: same width, height, slices and location, and, unless
        // ignored, the same pixel type, channel count and spacing.
        static bool compatible(const Image& a, const Image& b, bool ignoreType, bool ignoreChannels,
                               bool ignoreSpacing);

    protected:
        ImageDescriptor m_descriptor;
    };
}
