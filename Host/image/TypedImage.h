// A main-memory image whose elements have the C++ type T: char, unsigned char, short, unsigned short, int,
// unsigned int, float or double. TypedImage<float> also holds half-float images (pixel type HalfFloat).
// pointer() gives width x height x slices x channels elements, channels interleaved, then columns, rows,
// slices. The elements are zero after construction. Not synchronised (see MemImage).
#pragma once

#include "Host/core/PixelTypeId.h"
#include "Host/image/MemImage.h"

#include <memory>
#include <type_traits>

namespace Veltrano
{
    template <typename T>
    class TypedImage : public MemImage
    {
        static_assert(std::is_same_v<T, char> || std::is_same_v<T, unsigned char> || std::is_same_v<T, short> ||
                          std::is_same_v<T, unsigned short> || std::is_same_v<T, int> ||
                          std::is_same_v<T, unsigned int> || std::is_same_v<T, float> || std::is_same_v<T, double>,
                      "TypedImage holds one of the eight element types");

    public:
        // The pixel type of T (Byte for char, Float for float, ...).
        static constexpr PixelType elementPixelType();

        // The descriptor's pixel type is replaced by that of T, except that a float image may be HalfFloat.
        // Negative sizes count as 0.
        explicit TypedImage(const ImageDescriptor& descriptor);
        TypedImage(int width, int height, int slices = 1, int channels = 1);
        ~TypedImage() override;

        // An image whose elements are left uninitialised, for a writer that overwrites every one of them (a
        // decoder converting a whole picture into it); saves clearing a large block first.
        static std::unique_ptr<TypedImage> createUninitialised(const ImageDescriptor& descriptor);

        // An image over a buffer the caller keeps alive and releases; the elements are not copied or cleared.
        static std::unique_ptr<TypedImage> createBorrowing(const ImageDescriptor& descriptor, T* buffer);

        T* pointer() { return m_borrowed ? m_borrowed : m_data.get(); }
        const T* pointer() const { return m_borrowed ? m_borrowed : m_data.get(); }

        std::unique_ptr<MemImage> clone() const override;
        void* rawPointer() override { return pointer(); }
        const void* rawPointer() const override { return pointer(); }
        int elementSize() const override { return static_cast<int>(sizeof(T)); }

    private:
        struct Uninitialised
        {
        };
        // Storage left uninitialised, for clone(), which overwrites every element.
        TypedImage(const ImageDescriptor& descriptor, Uninitialised);
        static ImageDescriptor adjusted(ImageDescriptor d);

        std::unique_ptr<T[]> m_data;
        // Set instead of m_data for an image over a caller's buffer.
        T* m_borrowed = nullptr;
    };

    template <typename T>
    constexpr PixelType TypedImage<T>::elementPixelType()
    {
        return Utils::pixelTypeId<T>();
    }

    extern template class TypedImage<char>;
    extern template class TypedImage<unsigned char>;
    extern template class TypedImage<short>;
    extern template class TypedImage<unsigned short>;
    extern template class TypedImage<int>;
    extern template class TypedImage<unsigned int>;
    extern template class TypedImage<float>;
    extern template class TypedImage<double>;
}
