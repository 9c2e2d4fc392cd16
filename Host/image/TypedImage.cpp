// TypedImage: storage of the eight element types, instantiated here once.
#include "Host/image/TypedImage.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Veltrano
{
    template <typename T>
    ImageDescriptor TypedImage<T>::adjusted(ImageDescriptor d)
    {
        // Only float may keep a type other than its own: HalfFloat stays on a float image, but on
        // a char image it becomes Byte.
        if (!(std::is_same_v<T, float> && d.pixelType == PixelType::HalfFloat))
            d.pixelType = elementPixelType();
        // Clamped before the base class stores the descriptor, so the element counts that size the
        // allocations and the copy in clone() never come from a negative extent.
        d.width = std::max(d.width, 0);
        d.height = std::max(d.height, 0);
        d.slices = std::max(d.slices, 0);
        d.channels = std::max(d.channels, 0);
        return d;
    }

    template <typename T>
    TypedImage<T>::TypedImage(const ImageDescriptor& descriptor) : MemImage(adjusted(descriptor))
    {
        const size_t n = m_descriptor.numElements();
        // The trailing () zeroes the elements. With no elements nothing is allocated and pointer()
        // gives null.
        if (n > 0)
            m_data.reset(new T[n]());
    }

    template <typename T>
    TypedImage<T>::TypedImage(const ImageDescriptor& descriptor, Uninitialised) : MemImage(adjusted(descriptor))
    {
        const size_t n = m_descriptor.numElements();
        // Without the (), the elements are indeterminate, and each must be written before it is
        // read.
        if (n > 0)
            m_data.reset(new T[n]);
    }

    template <typename T>
    std::unique_ptr<TypedImage<T>> TypedImage<T>::createUninitialised(const ImageDescriptor& descriptor)
    {
        return std::unique_ptr<TypedImage<T>>(new TypedImage<T>(descriptor, Uninitialised{}));
    }

    template <typename T>
    std::unique_ptr<TypedImage<T>> TypedImage<T>::createBorrowing(const ImageDescriptor& descriptor, T* buffer)
    {
        // The real descriptor is put in afterwards, so the constructor never allocates storage for
        // the requested size.
        std::unique_ptr<TypedImage<T>> image(new TypedImage<T>(ImageDescriptor(), Uninitialised{}));
        image->m_descriptor = adjusted(descriptor);
        // A plain pointer, so the destructor leaves the buffer alone. It must hold as many
        // elements as the adjusted descriptor counts.
        image->m_borrowed = buffer;
        return image;
    }

    template <typename T>
    TypedImage<T>::TypedImage(int width, int height, int slices, int channels)
        : TypedImage(ImageDescriptor(elementPixelType(), width, height, slices, channels))
    {
    }

    template <typename T>
    TypedImage<T>::~TypedImage() = default;

    template <typename T>
    std::unique_ptr<MemImage> TypedImage<T>::clone() const
    {
        std::unique_ptr<TypedImage<T>> copy;
        try
        {
            // The copy allocates its own storage even when this image borrows its buffer, so it
            // may outlive that buffer.
            copy.reset(new TypedImage<T>(m_descriptor, Uninitialised{}));
        }
        catch (const std::bad_alloc&)
        {
            return nullptr;
        }
        const size_t n = m_descriptor.numElements();
        // Reading through pointer() covers borrowed and owned elements alike. An empty image is
        // skipped because its pointers may be null, which memcpy does not allow.
        if (n > 0)
            std::memcpy(copy->m_data.get(), pointer(), n * sizeof(T));
        return copy;
    }

    template class TypedImage<char>;
    template class TypedImage<unsigned char>;
    template class TypedImage<short>;
    template class TypedImage<unsigned short>;
    template class TypedImage<int>;
    template class TypedImage<unsigned int>;
    template class TypedImage<float>;
    template class TypedImage<double>;
}
