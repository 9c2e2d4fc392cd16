// The "TRACKING_VLO" body: the TRANSFORM layout plus the unconverted quality.
#include "Stream/igtl/TrackingMessage.h"

#include "Stream/igtl/Names.h"

#include <igtl_transform.h>

#include <cstdint>
#include <cstring>

namespace Veltrano::IGTL
{
    namespace
    {
        // Converts between the matrix and quality members and the bytes in the library's body
        // buffer. PackBody and UnpackBody mirror each other: both go through the pose by columns,
        // so values[9] to values[11] are the translation, and both swap the twelve pose floats in
        // a local array. The quality stays outside that swap in either direction.
        float quietNaN()
        {
            const uint32_t bits = 0x7FC00000u;
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
    }

    TrackingMessage::TrackingMessage() : quality(quietNaN())
    {
        m_DefaultBodyType = TypeTrackingVlo;
        // The base sized the pack for its own 48-byte body; a new message reports 52.
        AllocatePack();
    }

    TrackingMessage::~TrackingMessage() = default;

    int TrackingMessage::GetBodyPackSize()
    {
        return kBodySize;
    }

    int TrackingMessage::PackBody()
    {
        AllocatePack();
        float values[13];
        // Column by column: the rotation's three columns, then the translation.
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 3; ++row)
                values[column * 3 + row] = matrix[row][column];
        igtl_transform_convert_byte_order(values);
        // Filled in after the conversion, which covers values[0] to values[11] only.
        values[12] = quality;
        std::memcpy(m_Body, values, sizeof values);
        return 1;
    }

    int TrackingMessage::UnpackBody()
    {
        m_Transform = m_Body;
        float values[13];
        if (GetPackBodySize() < kBodySize)
            return 0;
        std::memcpy(values, m_Body, sizeof values);
        igtl_transform_convert_byte_order(values);
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 3; ++row)
                matrix[row][column] = values[column * 3 + row];
        // The body carries three rows; the constant fourth completes the matrix and replaces
        // whatever stood there.
        matrix[3][0] = 0.0f;
        matrix[3][1] = 0.0f;
        matrix[3][2] = 0.0f;
        matrix[3][3] = 1.0f;
        // Byte 48, copied as it arrived.
        std::memcpy(&quality, m_Body + 12 * sizeof(float), sizeof quality);
        return 1;
    }
}
