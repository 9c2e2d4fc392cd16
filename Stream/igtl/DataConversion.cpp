// Message <-> host data conversions.
#include "Stream/igtl/DataConversion.h"

#include "Host/image/MemImage.h"
#include "Stream/igtl/Wire_p.h"

#include <igtlTimeStamp.h>
#include <igtl_image.h>
#include <igtl_tdata.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Veltrano::IGTL
{
    namespace
    {
        struct TypePair
        {
            PixelType host;
            uint32_t igtl;
        };
        constexpr TypePair kTypes[] = {
            {PixelType::Byte, 2},  {PixelType::UByte, 3}, {PixelType::Short, 4},  {PixelType::UShort, 5},
            {PixelType::Int, 6},   {PixelType::UInt, 7},  {PixelType::Float, 10}, {PixelType::Double, 11},
        };

        // The IMAGE header's field widths.
        constexpr int kMaxDimension = 65535;
        constexpr int kMaxComponents = 255;
        // The library's little-endian label.
        constexpr int kEndianLittle = 2;

        std::string cutName(const std::string& name) { return name.substr(0, kMaxNameLength); }

        uint64_t nearestMillisecond(double seconds)
        {
            const double ms = seconds * 1000.0 + 0.5;
            return ms > 0.0 ? static_cast<uint64_t>(ms) : 0;
        }
    }

    uint32_t typeConvertToIGTLink(uint32_t pixelType)
    {
        for (const TypePair& pair : kTypes)
            if (static_cast<uint32_t>(pair.host) == pixelType)
                return pair.igtl;
        return 0;
    }

    std::optional<PixelType> typeConvertToVeltrano(uint32_t igtlType)
    {
        for (const TypePair& pair : kTypes)
            if (pair.igtl == igtlType)
                return pair.host;
        return std::nullopt;
    }

    igtl::ImageMessage::Pointer imageToIgtl(const MemImage& image, const std::string& deviceName,
                                            const Eigen::Matrix4d& pose, uint64_t timestampMs)
    {
        const ImageDescriptor& d = image.descriptor();
        const uint32_t scalarType = typeConvertToIGTLink(static_cast<uint32_t>(d.pixelType));
        if (scalarType == 0 || d.width < 1 || d.height < 1 || d.slices < 1 || d.channels < 1 ||
            d.width > kMaxDimension || d.height > kMaxDimension || d.slices > kMaxDimension ||
            d.channels > kMaxComponents)
            return nullptr;
        const size_t bytes = d.byteSize();
        if (bytes > Wire::kBodyCap || bytes > image.storageSize() || !image.rawPointer())
            return nullptr;

        igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
        message->SetDeviceName(cutName(deviceName).c_str());
        message->SetDimensions(d.width, d.height, d.slices);
        message->SetSpacing(static_cast<float>(d.spacing.x()), static_cast<float>(d.spacing.y()),
                            static_cast<float>(d.spacing.z()));
        message->SetScalarType(static_cast<int>(scalarType));
        message->SetNumComponents(d.channels);
        igtl::Matrix4x4 matrix;
        mat4ToIgtlMatrix(pose, matrix);
        message->SetMatrix(matrix);
        // The pixels keep the host's byte order, so the label must say so: a peer that honours it would otherwise
        // swap every multi-byte value.
        message->SetEndian(kEndianLittle);
        message->AllocateScalars();
        if (!message->GetScalarPointer() || static_cast<size_t>(message->GetImageSize()) != bytes)
            return nullptr;
        std::memcpy(message->GetScalarPointer(), image.rawPointer(), bytes);
        igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
        stamp->SetTime(static_cast<double>(timestampMs) / 1000.0);
        message->SetTimeStamp(stamp);
        return message;
    }

    std::shared_ptr<MemImage> msgToMemImageMap(const igtl::ImageMessage& constMessage)
    {
        auto& message = const_cast<igtl::ImageMessage&>(constMessage);
        int dims[3];
        message.GetDimensions(dims);
        int subDims[3];
        int subOffset[3];
        message.GetSubVolume(subDims, subOffset);
        // The body holds only the sub-volume's pixels: anything but the whole image would be read past it.
        for (int i = 0; i < 3; ++i)
            if (dims[i] < 1 || subDims[i] != dims[i] || subOffset[i] != 0)
                return nullptr;
        const std::optional<PixelType> type = typeConvertToVeltrano(static_cast<uint32_t>(message.GetScalarType()));
        if (!type || message.GetNumComponents() < 1)
            return nullptr;
        ImageDescriptor descriptor(*type, dims[0], dims[1], dims[2], message.GetNumComponents());
        void* pixels = message.GetScalarPointer();
        const int64_t available = static_cast<int64_t>(message.GetPackBodySize()) - IGTL_IMAGE_HEADER_SIZE;
        if (!pixels || available < 0 || descriptor.byteSize() > static_cast<uint64_t>(available))
            return nullptr;
        std::unique_ptr<MemImage> view = MemImage::create(descriptor, pixels, MemImage::BORROWED);
        if (!view)
            return nullptr;
        float spacing[3];
        message.GetSpacing(spacing);
        view->setSpacing(Eigen::Vector3d(spacing[0], spacing[1], spacing[2]), true);
        return std::shared_ptr<MemImage>(view->clone());
    }

    Eigen::Matrix4d igtlToMatrix(const igtl::TransformMessage& message)
    {
        igtl::Matrix4x4 matrix;
        const_cast<igtl::TransformMessage&>(message).GetMatrix(matrix);
        return igtlMatrixToMat4(matrix);
    }

    Eigen::Matrix4d igtlMatrixToMat4(const igtl::Matrix4x4& matrix)
    {
        Eigen::Matrix4d result;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                result(r, c) = static_cast<double>(matrix[r][c]);
        return result;
    }

    void mat4ToIgtlMatrix(const Eigen::Matrix4d& matrix, igtl::Matrix4x4& out)
    {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                out[r][c] = static_cast<float>(matrix(r, c));
    }

    std::vector<TrackingInstrument> igtlToInstruments(const igtl::TrackingDataMessage& constMessage)
    {
        auto& message = const_cast<igtl::TrackingDataMessage&>(constMessage);
        igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
        message.GetTimeStamp(stamp);
        const uint64_t timestamp = nearestMillisecond(stamp->GetTimeStamp());

        // The library refuses a received name of exactly 20 bytes (it measures it past its unterminated buffer),
        // so names are read from the body itself.
        constexpr int kElementSize = IGTL_TDATA_ELEMENT_SIZE;
        const auto* body = static_cast<const char*>(message.GetPackBodyPointer());
        const int bodySize = message.GetPackBodySize();

        const int count = message.GetNumberOfTrackingDataElements();
        std::vector<TrackingInstrument> instruments;
        instruments.reserve(static_cast<size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i)
        {
            igtl::TrackingDataElement::Pointer element;
            message.GetTrackingDataElement(i, element);
            std::string name;
            if (body && bodySize >= kElementSize * (i + 1))
            {
                const char* bytes = body + static_cast<ptrdiff_t>(kElementSize) * i;
                name.assign(bytes, strnlen(bytes, kMaxNameLength));
            }
            else if (element)
                name = element->GetName();
            TrackingInstrument instrument(TrackerID("igtl-" + std::to_string(i), "", name), true);
            if (element)
            {
                igtl::Matrix4x4 matrix;
                element->GetMatrix(matrix);
                instrument.matrix = igtlMatrixToMat4(matrix);
            }
            instrument.quality = 1.0;
            instrument.timestamp = timestamp;
            instrument.status = 0;
            instruments.push_back(std::move(instrument));
        }
        return instruments;
    }
}

namespace Veltrano
{
    uint32_t typeConvertToIGTLink(uint32_t pixelType) { return IGTL::typeConvertToIGTLink(pixelType); }
    std::optional<PixelType> typeConvertToVeltrano(uint32_t igtlType) { return IGTL::typeConvertToVeltrano(igtlType); }
    igtl::ImageMessage::Pointer imageToIgtl(const MemImage& image, const std::string& deviceName,
                                            const Eigen::Matrix4d& pose, uint64_t timestampMs)
    {
        return IGTL::imageToIgtl(image, deviceName, pose, timestampMs);
    }
    std::shared_ptr<MemImage> msgToMemImageMap(const igtl::ImageMessage& message)
    {
        return IGTL::msgToMemImageMap(message);
    }
    Eigen::Matrix4d igtlToMatrix(const igtl::TransformMessage& message) { return IGTL::igtlToMatrix(message); }
    Eigen::Matrix4d igtlMatrixToMat4(const igtl::Matrix4x4& matrix) { return IGTL::igtlMatrixToMat4(matrix); }
    void mat4ToIgtlMatrix(const Eigen::Matrix4d& matrix, igtl::Matrix4x4& out) { IGTL::mat4ToIgtlMatrix(matrix, out); }
    std::vector<TrackingInstrument> igtlToInstruments(const igtl::TrackingDataMessage& message)
    {
        return IGTL::igtlToInstruments(message);
    }
}
