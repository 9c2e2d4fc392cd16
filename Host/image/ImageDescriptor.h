// The shape and element type of an image: pixel type (the OpenGL type code of one element), width, height,
// slices, channels, spacing, the metric flag, and the shift and scale that relate stored elements to values
// (value = stored / scale - shift). A default descriptor is not valid. Plain value type.
// Elements are stored as one contiguous block, channels interleaved, then columns, rows and slices.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>

namespace Veltrano
{
    class Properties;

    // OpenGL data type codes. A half-float image is held in main memory as 32-bit floats (TypedImage<float>)
    // and converted when it is uploaded; its typeSize() is still 2.
    enum class PixelType : uint32_t
    {
        Unknown = 0,
        Byte = 0x1400,
        UByte = 0x1401,
        Short = 0x1402,
        UShort = 0x1403,
        Int = 0x1404,
        UInt = 0x1405,
        Float = 0x1406,
        Double = 0x140A,
        HalfFloat = 0x140B,
    };

    class ImageDescriptor
    {
    public:
        // Not valid: unknown pixel type, every size 0.
        ImageDescriptor() = default;
        ImageDescriptor(PixelType type, int width, int height, int slices = 1, int channels = 1);

        // Bytes of one element of a pixel type; 0 for an unknown code.
        static int typeSize(PixelType type);
        // Whether the code is one of the nine known pixel types.
        static bool isKnownType(PixelType type) { return typeSize(type) != 0; }

        int typeSize() const { return typeSize(pixelType); }
        // 3 when there is more than one slice, else 2.
        int dimension() const { return slices > 1 ? 3 : 2; }
        // Known pixel type and every size at least 1.
        bool isValid() const;
        size_t numPixels() const;
        // numPixels() x channels.
        size_t numElements() const;
        // numElements() x typeSize(); the size of the image as its pixel type says, not of its memory form.
        size_t byteSize() const;
        // The physical size: spacing times width, height and slices.
        Eigen::Vector3d extent() const;

        // The keys "pixelType" (the type code as an int), "width", "height", "slices", "channels", "spacing",
        // "isMetric", "shift" and "scale". configure reads each key only when present and leaves the other
        // fields as they are; it checks nothing (isValid() tells). Null does nothing.
        void configure(const Properties* record);
        void configuration(Properties* record) const;
        bool operator==(const ImageDescriptor& o) const;
        bool operator!=(const ImageDescriptor& o) const { return !(*this == o); }
        // Comparison flag of isApprox: the image size, pixel type and number of channels only.
        static constexpr int CompareSizeTypeChannels = 64;
        // Equality of the parts the flags select; 64 compares width, height, slices, channels and pixel type.
        // Other flag values compare everything (operator==).
        bool isApprox(const ImageDescriptor& o, int flags) const;

        PixelType pixelType = PixelType::Unknown;
        int width = 0;
        int height = 0;
        int slices = 0;
        int channels = 0;
        // Size of one pixel along x, y and z; in millimetres when isMetric.
        Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
        bool isMetric = false;
        double shift = 0.0;
        double scale = 1.0;
    };
}
