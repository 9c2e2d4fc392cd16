// The element-level conversions of the CPU path: the store of a double into each of the eight element types,
// the read back through shift and scale, the saturating casts, and the element index. The same file is also
// built with -fsanitize=undefined,float-cast-overflow: every out-of-range value here would be undefined
// behaviour if it reached a plain cast.
#include "Stream/imagemath/ElementConversion.h"

#include "Stream/imagemath/Array.h"
#include "Stream/imagemath/DeviceStrategyWrapperTpl.h"
#include "Stream/imagemath/Scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace Veltrano;
using namespace Veltrano::ImageMath;
using namespace Veltrano::ImageMath::internal;

namespace
{
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();

    enum class Type
    {
        Char,
        UChar,
        Short,
        UShort,
        Int,
        UInt,
        Float,
        Double
    };

    struct StoreRow
    {
        const char* name;
        Type type;
        double value;
        double expected;    // the stored element, widened exactly (NaN: a NaN is expected)
    };

    double stored(Type type, double v)
    {
        switch (type)
        {
        case Type::Char: return storeConvert<char>(v);
        case Type::UChar: return storeConvert<unsigned char>(v);
        case Type::Short: return storeConvert<short>(v);
        case Type::UShort: return storeConvert<unsigned short>(v);
        case Type::Int: return storeConvert<int>(v);
        case Type::UInt: return storeConvert<unsigned int>(v);
        case Type::Float: return storeConvert<float>(v);
        case Type::Double: return storeConvert<double>(v);
        }
        return 0;
    }
}

// The store rule of every element type: rounding halves away from zero into a saturating 32-bit integer, of
// which the 8- and 16-bit types keep the low bits (they wrap, they are not clamped, and the unsigned ones go
// through the signed integer); the 32-bit types saturate; float rounds to nearest even and overflows to
// infinity; double is unchanged. Rows at and around every boundary, NaN and the infinities included.
TEST(ImageMathConversion, StoreTable)
{
    const StoreRow rows[] = {
        {"int 2.5", Type::Int, 2.5, 3},
        {"int -2.5", Type::Int, -2.5, -3},
        {"int 3e9", Type::Int, 3e9, 2147483647},
        {"int -3e9", Type::Int, -3e9, -2147483648.0},
        {"int NaN", Type::Int, kNaN, 0},
        {"int +kInf", Type::Int, kInf, 2147483647},
        {"int -kInf", Type::Int, -kInf, -2147483648.0},
        {"int max+0.4", Type::Int, 2147483647.4, 2147483647},
        {"int max+0.5", Type::Int, 2147483647.5, 2147483647},
        {"int min-0.4", Type::Int, -2147483648.4, -2147483648.0},
        {"int min-0.5", Type::Int, -2147483648.5, -2147483648.0},
        {"int below half", Type::Int, 0.49999999999999994, 0},
        {"uint -0.4", Type::UInt, -0.4, 0},
        {"uint -0.5", Type::UInt, -0.5, 0},
        {"uint max+0.5", Type::UInt, 4294967295.5, 4294967295.0},
        {"uint 5e9", Type::UInt, 5e9, 4294967295.0},
        {"uint NaN", Type::UInt, kNaN, 0},
        {"uint 2.5", Type::UInt, 2.5, 3},
        {"uint -kInf", Type::UInt, -kInf, 0},
        {"uchar 2.5", Type::UChar, 2.5, 3},
        {"uchar -2.5", Type::UChar, -2.5, 253},
        {"uchar -1", Type::UChar, -1, 255},
        {"uchar 255.5", Type::UChar, 255.5, 0},
        {"uchar 256", Type::UChar, 256, 0},
        {"uchar 300", Type::UChar, 300, 44},
        {"uchar 3e9", Type::UChar, 3e9, 255},
        {"uchar NaN", Type::UChar, kNaN, 0},
        {"char 127.5", Type::Char, 127.5, -128},
        {"char -128.5", Type::Char, -128.5, 127},
        {"char 200", Type::Char, 200, -56},
        {"char 3e9", Type::Char, 3e9, -1},
        {"char -3e9", Type::Char, -3e9, 0},
        {"ushort -1", Type::UShort, -1, 65535},
        {"ushort 65535.5", Type::UShort, 65535.5, 0},
        {"ushort 70000", Type::UShort, 70000, 4464},
        {"short 32767.5", Type::Short, 32767.5, -32768},
        {"short -32768.5", Type::Short, -32768.5, 32767},
        {"float 0.1", Type::Float, 0.1, static_cast<double>(0.1f)},
        {"float 1e39", Type::Float, 1e39, kInf},
        {"float -1e39", Type::Float, -1e39, -kInf},
        {"float just above max", Type::Float, static_cast<double>(FLT_MAX) + 0x1p102, FLT_MAX},
        {"float halfway above max", Type::Float, static_cast<double>(FLT_MAX) + 0x1p103, kInf},
        {"float NaN", Type::Float, kNaN, kNaN},
        {"double 0.1", Type::Double, 0.1, 0.1},
        {"double 30.000000000000004", Type::Double, 30.000000000000004, 30.000000000000004},
        {"double NaN", Type::Double, kNaN, kNaN},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const double got = stored(row.type, row.value);
        if (std::isnan(row.expected))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_EQ(got, row.expected);
    }
}

// Stores and reads go through the descriptor's shift and scale unless ignoreShiftAndScale, in every type.
TEST(ImageMathConversion, ShiftAndScale)
{
    EXPECT_EQ(storeElement<unsigned char>(5, 10, 2, false), 30);
    EXPECT_EQ(storeElement<char>(5, 10, 2, false), 30);
    EXPECT_EQ(storeElement<short>(5, 10, 2, false), 30);
    EXPECT_EQ(storeElement<unsigned short>(5, 10, 2, false), 30);
    EXPECT_EQ(storeElement<int>(5, 10, 2, false), 30);
    EXPECT_EQ(storeElement<unsigned int>(5, 10, 2, false), 30u);
    EXPECT_EQ(storeElement<float>(5, 10, 2, false), 30.0f);
    EXPECT_EQ(storeElement<double>(5, 10, 2, false), 30.0);
    EXPECT_EQ(storeElement<int>(5, 10, 2, true), 5);
    EXPECT_EQ(readElement<unsigned char>(30, 10, 2, false), 5.0);
    EXPECT_EQ(readElement<char>(-128, 0, 1, false), -128.0);
    EXPECT_EQ(readElement<unsigned int>(4294967295u, 0, 1, false), 4294967295.0);
    EXPECT_EQ(readElement<int>(30, 10, 2, true), 30.0);
}

// The cast node's truncation: toward zero, saturating, NaN to 0.
TEST(ImageMathConversion, TruncationToInt)
{
    EXPECT_EQ(truncateToInt32(2.7), 2);
    EXPECT_EQ(truncateToInt32(-2.7), -2);
    EXPECT_EQ(truncateToInt32(3e10), 2147483647);
    EXPECT_EQ(truncateToInt32(-3e10), -2147483647 - 1);
    EXPECT_EQ(truncateToInt32(-2147483648.9), -2147483647 - 1);
    EXPECT_EQ(truncateToInt32(kNaN), 0);
    EXPECT_EQ(castToFloat(int32_t{16777217}), 16777216.0f);
}

// Before the fix, the slice stride multiplied width and height in 32 bits: a 50000 x 50000 slice overflowed
// (undefined behaviour) and the loop wrote out of bounds. No image is allocated here.
TEST(ImageMathConversion, SliceStrideIn64Bits)
{
    const ImageDescriptor big(PixelType::UByte, 50000, 50000, 2, 1);
    EXPECT_EQ(sliceStride(big), 2500000000LL);
    EXPECT_EQ(elementIndex(big, 0, 0, 1, 0), 2500000000LL);
    const ImageDescriptor small(PixelType::UByte, 4, 3, 1, 3);
    EXPECT_EQ(elementIndex(small, 1, 2, 0, 2), 29);
}

// The whole store path inside the typed loop, with values beyond every type's range: the instrumented build
// checks the loop's own conversions, not only the helpers.
TEST(ImageMathConversion, ExtremeValuesThroughTheLoop)
{
    auto run = [](auto tag, double v) {
        using T = decltype(tag);
        TypedImage<T> image(3, 2, 1, 2);
        SharedImage owner(ImageDescriptor(PixelType::UByte, 1, 1));
        const Array<SharedImage> settings(owner);
        Array<TypedImage<T>, T, false> target(&image, false, settings);
        target = DeviceStrategyWrapperTpl<Scalar<double>>(Scalar<double>(v), 1);
        return static_cast<double>(image.pointer()[5]);
    };
    for (double v : {1e300, -1e300, kInf, -kInf, kNaN, 3e9, -3e9})
    {
        SCOPED_TRACE(std::to_string(v));
        EXPECT_EQ(run(char(), v), static_cast<double>(storeConvert<char>(v)));
        EXPECT_EQ(run((unsigned char)0, v), static_cast<double>(storeConvert<unsigned char>(v)));
        EXPECT_EQ(run(short(), v), static_cast<double>(storeConvert<short>(v)));
        EXPECT_EQ(run((unsigned short)0, v), static_cast<double>(storeConvert<unsigned short>(v)));
        EXPECT_EQ(run(int(), v), static_cast<double>(storeConvert<int>(v)));
        EXPECT_EQ(run(0u, v), static_cast<double>(storeConvert<unsigned int>(v)));
        const double f = run(0.0f, v);
        EXPECT_TRUE(f == static_cast<double>(storeConvert<float>(v)) || (std::isnan(f) && std::isnan(v)));
    }
}
