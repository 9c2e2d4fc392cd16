// Message <-> host data conversions.
#include "Stream/igtl/DataConversion.h"

#include "Host/core/OutputEigenVectorWrapper.h"
#include "Host/image/MemImage.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Stream/igtl/ImagePacket_p.h"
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
        // One row pairs a host pixel type with the scalar code used in image messages. The table
        // is searched in both directions, so a value may appear once per column; a repeated one
        // would be hidden by its first row.
        struct TypePair
        {
            PixelType host;
            uint32_t igtl;
        };
        constexpr TypePair kTypes[] = {
            {PixelType::Byte, 2},  {PixelType::UByte, 3}, {PixelType::Short, 4},  {PixelType::UShort, 5},
            {PixelType::Int, 6},   {PixelType::UInt, 7},  {PixelType::Float, 10}, {PixelType::Double, 11},
        };

        // The library's little-endian label.
        constexpr int kEndianLittle = 2;

        // Counts bytes, not characters. Shorter names pass through unchanged.
        std::string cutName(const std::string& name) { return name.substr(0, kMaxNameLength); }

        // Adding 0.5 before truncation rounds to the nearest value: 1.0004 s gives 1000.9 and so
        // 1000, while 1.0006 s gives 1001.1 and so 1001. Negative times and NaN fail the
        // comparison and give 0, which avoids an undefined conversion to an unsigned type.
        uint64_t nearestMillisecond(double seconds)
        {
            const double ms = seconds * 1000.0 + 0.5;
            return ms > 0.0 ? static_cast<uint64_t>(ms) : 0;
        }
    }

    // Returns 0 for a type without a row. No row uses 0 as its code, so callers can tell the two
    // cases apart.
    uint32_t typeConvertToIGTLink(uint32_t pixelType)
    {
        for (const TypePair& pair : kTypes)
            if (static_cast<uint32_t>(pair.host) == pixelType)
                return pair.igtl;
        return 0;
    }

    // An unknown code gives an empty optional rather than a default type, because a guessed
    // element size would misread the pixels.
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
        // Images the message cannot carry are refused before anything is allocated; callers must
        // expect a null pointer.
        if (!Wire::imageFitsMessage(image))
            return nullptr;
        const ImageDescriptor& d = image.descriptor();
        const uint32_t scalarType = typeConvertToIGTLink(static_cast<uint32_t>(d.pixelType));
        const size_t bytes = d.byteSize();

        igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
        message->SetDeviceName(cutName(deviceName).c_str());
        message->SetDimensions(d.width, d.height, d.slices);
        // Spacing is narrowed from double to float here, so a round trip through a message can
        // change its last digits.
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
        // Allocation comes after dimensions, scalar type and component count, because the buffer
        // size follows from them.
        message->AllocateScalars();
        // The library's size must equal the host's before the copy. A 4 x 3 x 2 UShort image with
        // one channel needs 48 bytes on both sides; a smaller buffer would be overrun and a larger
        // one left partly unset.
        if (!message->GetScalarPointer() || static_cast<size_t>(message->GetImageSize()) != bytes)
            return nullptr;
        std::memcpy(message->GetScalarPointer(), image.rawPointer(), bytes);
        igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
        // The library takes seconds, so 1500 ms is stored as 1.5.
        stamp->SetTime(static_cast<double>(timestampMs) / 1000.0);
        message->SetTimeStamp(stamp);
        return message;
    }

    namespace
    {
        // An image laid over the message's pixels, with its spacing; null on the terms of msgToMemImageMap.
        std::unique_ptr<MemImage> pixelView(igtl::ImageMessage& message)
        {
            // The getters fill plain arrays of three, in the order width, height, slices.
            int dims[3];
            message.GetDimensions(dims);
            int subDims[3];
            int subOffset[3];
            message.GetSubVolume(subDims, subOffset);
            // The body holds only the sub-volume's pixels: anything but the whole image would be read past it.
            for (int i = 0; i < 3; ++i)
                if (dims[i] < 1 || subDims[i] != dims[i] || subOffset[i] != 0)
                    return nullptr;
            // A scalar code without a row in kTypes refuses the message, since its element size is
            // not known here.
            const std::optional<PixelType> type =
                typeConvertToVeltrano(static_cast<uint32_t>(message.GetScalarType()));
            if (!type || message.GetNumComponents() < 1)
                return nullptr;
            ImageDescriptor descriptor(*type, dims[0], dims[1], dims[2], message.GetNumComponents());
            void* pixels = message.GetScalarPointer();
            // What remains of the body after the image header is the room for pixels. It is
            // computed signed, so a body shorter than the header gives a negative number and not a
            // huge one. A 100 x 100 UShort slice needs 20000 bytes; with 19999 available the
            // message is refused.
            const int64_t available = static_cast<int64_t>(message.GetPackBodySize()) - IGTL_IMAGE_HEADER_SIZE;
            if (!pixels || available < 0 || descriptor.byteSize() > static_cast<uint64_t>(available))
                return nullptr;
            // The view borrows the message's buffer and does not free it, so it is valid only
            // while that buffer lives. Both callers deal with this: one clones, the other keeps
            // the message alive or clones.
            std::unique_ptr<MemImage> view = MemImage::create(descriptor, pixels, MemImage::BORROWED);
            if (!view)
                return nullptr;
            float spacing[3];
            message.GetSpacing(spacing);
            view->setSpacing(Eigen::Vector3d(spacing[0], spacing[1], spacing[2]), true);
            return view;
        }
    }

    std::shared_ptr<MemImage> msgToMemImageMap(const igtl::ImageMessage& constMessage)
    {
        // The library's getters are not const, hence the cast; the message is only read. Cloning
        // gives the result its own pixels, so it may outlive the message.
        std::unique_ptr<MemImage> view = pixelView(const_cast<igtl::ImageMessage&>(constMessage));
        return view ? std::shared_ptr<MemImage>(view->clone()) : nullptr;
    }

    std::shared_ptr<MemImage> msgToSharedImage(igtl::ImageMessage& message)
    {
        // Shares the pixels where it can. A shared result shows the message's own buffer, so
        // writing to the image changes the message and repacking the message changes the image.
        std::unique_ptr<MemImage> view = pixelView(message);
        if (!view)
            return nullptr;
        // The pixels follow the 58 + 72 header bytes in the library's buffer: wider elements may sit off their
        // alignment there, and an image of them is copied.
        if (reinterpret_cast<uintptr_t>(view->rawPointer()) % static_cast<uintptr_t>(view->elementSize()) != 0)
            return std::shared_ptr<MemImage>(view->clone());
        // The deleter holds a reference to the message: its buffer lives as long as the image.
        igtl::ImageMessage::Pointer owner(&message);
        // With a buffer starting at a multiple of 8, the pixels begin at offset 130: 130 % 2 is 0,
        // so 2-byte elements are shared, while 130 % 4 is 2, so 4-byte elements took the copy
        // above. The deleter destroys the image first; the message reference goes afterwards, when
        // the deleter itself is destroyed.
        return std::shared_ptr<MemImage>(view.release(), [owner](MemImage* image) { delete image; });
    }

    Eigen::Matrix4d igtlToMatrix(const igtl::TransformMessage& message)
    {
        igtl::Matrix4x4 matrix;
        // The cast is needed because the getter is not const; the message is not changed.
        const_cast<igtl::TransformMessage&>(message).GetMatrix(matrix);
        return igtlMatrixToMat4(matrix);
    }

    // Both sides are indexed by row, then column, so nothing is transposed. Widening float to
    // double is exact.
    Eigen::Matrix4d igtlMatrixToMat4(const igtl::Matrix4x4& matrix)
    {
        Eigen::Matrix4d result;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                result(r, c) = static_cast<double>(matrix[r][c]);
        return result;
    }

    // The reverse direction rounds to float: a translation of 16777217 is stored as 16777216.
    // Converting a matrix there and back therefore need not give identical values.
    void mat4ToIgtlMatrix(const Eigen::Matrix4d& matrix, igtl::Matrix4x4& out)
    {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                out[r][c] = static_cast<float>(matrix(r, c));
    }

    std::vector<TrackingInstrument> igtlToInstruments(const igtl::TrackingDataMessage& constMessage)
    {
        auto& message = const_cast<igtl::TrackingDataMessage&>(constMessage);
        // The message has one time stamp, read once and given to each instrument of the list.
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
        // A negative count would turn into a huge size_t in reserve(), so it is raised to 0; the
        // loop then does not run either.
        instruments.reserve(static_cast<size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i)
        {
            igtl::TrackingDataElement::Pointer element;
            message.GetTrackingDataElement(i, element);
            std::string name;
            // Element i is read only if the body holds it whole: i = 2 needs at least 3 *
            // kElementSize bytes. Otherwise the name comes from the library's element, if there is
            // one.
            if (body && bodySize >= kElementSize * (i + 1))
            {
                const char* bytes = body + static_cast<ptrdiff_t>(kElementSize) * i;
                // The name field opens the element and may fill all its bytes without a
                // terminator, so the length is bounded by strnlen and not found by a plain string
                // read.
                name.assign(bytes, strnlen(bytes, kMaxNameLength));
            }
            else if (element)
                name = element->GetName();
            // The identifier comes from the position in the message: the first element is
            // "igtl-0", the second "igtl-1". If a sender reorders its elements, the identifiers
            // stay with the positions and only the names move.
            TrackingInstrument instrument(TrackerID("igtl-" + std::to_string(i), "", name), true);
            // Without an element the instrument is still added, with its matrix as constructed, so
            // the positions in the result match those in the message.
            if (element)
            {
                igtl::Matrix4x4 matrix;
                element->GetMatrix(matrix);
                instrument.matrix = igtlMatrixToMat4(matrix);
            }
            // Quality and status are fixed values here and are not derived from the message.
            instrument.quality = 1.0;
            instrument.timestamp = timestamp;
            instrument.status = 0;
            instruments.push_back(std::move(instrument));
        }
        return instruments;
    }
    namespace
    {
        // Attribute type codes as stored in the message. The two cell codes are the matching point
        // codes plus 0x10: 2 becomes 0x12 and 4 becomes 0x14.
        constexpr int kAttributeScalar = 0;
        constexpr int kAttributePointNormal = 2;
        constexpr int kAttributeTensor = 3;
        constexpr int kAttributePointRgba = 4;
        constexpr int kAttributeCellNormal = 0x12;
        constexpr int kAttributeCellRgba = 0x14;
        // The library packs an RGBA element as this many floats (its tensor width).
        constexpr int kPackedRgbaComponents = 9;
        // The POLYDATA body header: nine counts and sizes, then the attribute count.
        constexpr size_t kPolyHeaderSize = 40;
        // Each packed attribute header starts with its type byte, which is the byte markColors()
        // overwrites.
        constexpr size_t kAttributeHeaderSize = 6;

        // A POLYDATA message whose colour attributes are packed without reading past their buffers. The library
        // writes an RGBA attribute as 9 floats an element but copies them from a buffer of 4: each such
        // attribute is packed as a 9-component tensor stand-in holding the RGBA floats followed by zeros, and the
        // stand-in's type byte is then set back to RGBA. Peers see the library's own layout.
        class ColorSafePolyDataMessage : public igtl::PolyDataMessage
        {
        public:
            igtlTypeMacro(ColorSafePolyDataMessage, igtl::PolyDataMessage);
            igtlNewMacro(ColorSafePolyDataMessage);

        protected:
            // Protected, so instances come from New() and are reference counted.
            ColorSafePolyDataMessage() = default;

            // The library's packer asks for the size itself: both calls see the stand-ins, and each puts back
            // exactly what it found.
            int GetBodyPackSize() override
            {
                // Copies the list of smart pointers, not the attribute data. The copy keeps the
                // replaced colour attributes alive until they are put back.
                const Attributes originals = m_Attributes;
                swapInStandIns();
                const int size = PolyDataMessage::GetBodyPackSize();
                m_Attributes = originals;
                return size;
            }

            int PackBody() override
            {
                const Attributes originals = m_Attributes;
                const std::vector<size_t> swapped = swapInStandIns();
                const int result = PolyDataMessage::PackBody();
                m_Attributes = originals;
                // The body is touched only after successful packing, and after the original
                // attributes are back.
                if (result)
                    markColors(swapped);
                return result;
            }

        private:
            using Attributes = std::vector<igtl::PolyDataAttribute::Pointer>;

            // Replaces every RGBA attribute by its stand-in; the indices replaced.
            std::vector<size_t> swapInStandIns()
            {
                // The indices are positions in m_Attributes, which is also the order of the packed
                // headers; markColors() depends on that match.
                std::vector<size_t> swapped;
                for (size_t i = 0; i < m_Attributes.size(); ++i)
                {
                    igtl::PolyDataAttribute* attribute = m_Attributes[i];
                    // Only the point colour type is replaced, which is the type both message
                    // builders below use for colours.
                    if (!attribute || attribute->GetType() != kAttributePointRgba)
                        continue;
                    const igtlUint32 size = attribute->GetSize();
                    // Two colours make a buffer of 18 floats: the 8 RGBA values come first and 10
                    // zeros follow. The buffer must have the full tensor width because SetData()
                    // below reads 9 floats per element.
                    std::vector<igtlFloat32> values(size_t(size) * kPackedRgbaComponents, 0.0f);
                    if (size > 0)
                        attribute->GetData(values.data());  // the 4 x size RGBA floats, at the front
                    igtl::PolyDataAttribute::Pointer standIn = igtl::PolyDataAttribute::New();
                    standIn->SetType(kAttributeTensor);
                    standIn->SetName(attribute->GetName());
                    standIn->SetSize(size);
                    if (size > 0)
                        standIn->SetData(values.data());
                    m_Attributes[i] = standIn;
                    swapped.push_back(i);
                }
                return swapped;
            }

            // Writes the RGBA type into the packed attribute headers of the stand-ins.
            void markColors(const std::vector<size_t>& swapped)
            {
                if (swapped.empty())
                    return;
                uint8_t* body = static_cast<uint8_t*>(GetPackBodyPointer());
                const size_t bodySize = static_cast<size_t>(GetPackBodySize());
                if (!body || bodySize < kPolyHeaderSize)
                    return;
                // Reads the packed form, where integers are big-endian, so this works only after
                // the base class has packed the body. The first field is the number of points,
                // each stored as three floats.
                const size_t points = Wire::readBigEndian32(body);
                size_t offset = kPolyHeaderSize + points * 3 * sizeof(igtlFloat32);
                // Adding the cell sections leads to the first attribute header. With 3 points and
                // one triangle (16 bytes: a count and three indices) the offset is 40 + 36 + 16 =
                // 92.
                for (size_t field : {8u, 16u, 24u, 32u})  // the byte sizes of vertices, lines, polygons, strips
                    offset += Wire::readBigEndian32(body + field);
                for (size_t index : swapped)
                {
                    // The headers lie next to each other: with the offset 92, the attribute at
                    // index 1 has its type byte at 98. The bounds check keeps the write inside the
                    // body.
                    const size_t at = offset + index * kAttributeHeaderSize;
                    if (at < bodySize)
                        body[at] = kAttributePointRgba;
                }
            }
        };

        // Returns the message through its base type. Packing still goes through the overrides
        // above because they are virtual, so callers need not know of the colour handling.
        igtl::PolyDataMessage::Pointer newPolyDataMessage(const std::string& deviceName)
        {
            ColorSafePolyDataMessage::Pointer message = ColorSafePolyDataMessage::New();
            message->SetDeviceName(cutName(deviceName).c_str());
            igtl::TimeStamp::Pointer now = igtl::TimeStamp::New();
            // Despite its name this call fills the stamp with the current time; without it the
            // message would not carry the time of its creation.
            now->GetTime();
            message->SetTimeStamp(now);
            return igtl::PolyDataMessage::Pointer(message.GetPointer());
        }

        // `values` must hold `size` times the component count of `type`, since SetData() gets a
        // bare pointer and cannot check. Type and size are set first because they determine how
        // many floats it reads.
        igtl::PolyDataAttribute::Pointer attribute(const std::string& name, int type, igtlUint32 size,
                                                   std::vector<igtlFloat32>& values)
        {
            igtl::PolyDataAttribute::Pointer result = igtl::PolyDataAttribute::New();
            result->SetType(type);
            result->SetName(name.c_str());
            result->SetSize(size);
            // An empty vector may have a null data pointer, so nothing is handed over for zero
            // elements.
            if (size > 0)
                result->SetData(values.data());
            return result;
        }

        // The tag travels as the name of a scalar attribute with no elements, so it adds no data
        // to the points. An empty tag adds no attribute.
        void addTag(igtl::PolyDataMessage& message, const std::string& tag)
        {
            if (tag.empty())
                return;
            // Needed because attribute() takes a non-const reference; with size 0 its content is
            // not read.
            std::vector<igtlFloat32> none;
            message.AddAttribute(attribute(tag, kAttributeScalar, 0, none));
        }

        template <typename Vector>
        std::vector<igtlFloat32> flatten(const std::vector<Vector>& values, int components)
        {
            // Lays the vectors end to end: (1,2,3) and (4,5,6) with three components become
            // 1,2,3,4,5,6. `components` must not exceed the length of the vector type.
            std::vector<igtlFloat32> result;
            result.reserve(values.size() * size_t(components));
            for (const Vector& value : values)
                for (int c = 0; c < components; ++c)
                    result.push_back(static_cast<igtlFloat32>(value[c]));
            return result;
        }

        // Keeps the order of the input, because cells and point attributes refer to points by
        // position.
        igtl::PolyDataPointArray::Pointer pointArray(const std::vector<Eigen::Vector3f>& points)
        {
            igtl::PolyDataPointArray::Pointer result = igtl::PolyDataPointArray::New();
            for (const Eigen::Vector3f& p : points)
                result->AddPoint(p[0], p[1], p[2]);
            return result;
        }

        // The first attribute of this type, or null.
        igtl::PolyDataAttribute* firstOfType(igtl::PolyDataMessage& message, int type)
        {
            // If a sender repeats a type, the later attributes are ignored.
            const int count = message.GetNumberOfAttributes();
            for (int i = 0; i < count; ++i)
            {
                igtl::PolyDataAttribute* candidate = message.GetAttribute(static_cast<unsigned int>(i));
                if (candidate && candidate->GetType() == type)
                    return candidate;
            }
            return nullptr;
        }

        // The attribute's elements, at most `limit` of them, each of its own component count (at least `want`,
        // else none are taken).
        std::vector<std::vector<igtlFloat32>> elements(igtl::PolyDataAttribute* attribute, size_t limit,
                                                       size_t want)
        {
            std::vector<std::vector<igtlFloat32>> result;
            if (!attribute)
                return result;
            // The width comes from the attribute itself and is compared with `want` before any
            // read, so a caller can index each result up to want - 1 without a further check.
            const size_t components = attribute->GetNumberOfComponents();
            if (components < want)
                return result;
            const size_t count = std::min<size_t>(attribute->GetSize(), limit);
            // The scratch element is at least as wide as the packed RGBA width, which leaves room
            // for whatever GetNthData() writes for one element.
            std::vector<igtlFloat32> element(std::max<size_t>(components, kPackedRgbaComponents));
            for (size_t i = 0; i < count; ++i)
            {
                attribute->GetNthData(static_cast<unsigned int>(i), element.data());
                // Keeps just the leading `want` floats: asking for 3 from an RGBA element gives
                // red, green and blue and drops alpha.
                result.emplace_back(element.begin(), element.begin() + static_cast<std::ptrdiff_t>(want));
            }
            return result;
        }

        // A message without a point array and a negative count both give 0, so callers need a
        // single test.
        size_t pointCount(igtl::PolyDataMessage& message)
        {
            igtl::PolyDataPointArray* points = message.GetPoints();
            return points ? static_cast<size_t>(std::max(points->GetNumberOfPoints(), 0)) : 0;
        }

        size_t polygonCount(igtl::PolyDataMessage& message)
        {
            igtl::PolyDataCellArray* polygons = message.GetPolygons();
            return polygons ? polygons->GetNumberOfCells() : 0;
        }

        std::vector<Eigen::Vector3d> points(igtl::PolyDataMessage& message)
        {
            std::vector<Eigen::Vector3d> result;
            // May be null, but the count is then 0 and the loop does not touch it.
            igtl::PolyDataPointArray* array = message.GetPoints();
            const size_t count = pointCount(message);
            result.reserve(count);
            for (size_t i = 0; i < count; ++i)
            {
                igtlFloat32 p[3] = {0, 0, 0};
                array->GetPoint(static_cast<unsigned int>(i), p);
                result.emplace_back(p[0], p[1], p[2]);
            }
            return result;
        }
    }

    igtl::PolyDataMessage::Pointer meshToIgtl(const Mesh& mesh, const std::string& deviceName, const std::string& tag)
    {
        std::vector<Eigen::Vector3f> positions;
        std::vector<Eigen::Vector3i> triangles;
        std::vector<Eigen::Vector3f> normals;
        std::vector<Eigen::Vector4f> colors;
        {
            // The wrappers write into the vectors declared above. The inner scope ends their life
            // before the vectors are read.
            Utils::OutputEigenVectorWrapper<Eigen::Vector3f> positionsOut(positions);
            Utils::OutputEigenVectorWrapper<Eigen::Vector3i> trianglesOut(triangles);
            Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector3f> normalsOut(normals);
            Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector4f> colorsOut(colors);
            Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector2f> noTextureCoordinates;
            mesh.requestRenderingBuffers(false, positionsOut, trianglesOut, normalsOut, colorsOut,
                                         noTextureCoordinates, nullptr, nullptr, true, true);
        }
        igtl::PolyDataMessage::Pointer message = newPolyDataMessage(deviceName);
        if (!positions.empty())
            message->SetPoints(pointArray(positions));
        // Normals are optional: when the mesh delivers none the attribute is left out, and the
        // same holds for colours further down.
        if (!normals.empty())
        {
            std::vector<igtlFloat32> values = flatten(normals, 3);
            message->AddAttribute(
                attribute("normals", kAttributePointNormal, static_cast<igtlUint32>(normals.size()), values));
        }
        if (!triangles.empty())
        {
            igtl::PolyDataCellArray::Pointer polygons = igtl::PolyDataCellArray::New();
            for (const Eigen::Vector3i& t : triangles)
            {
                // The indices refer to the point array written above, starting at 0, so points and
                // triangles must come from the same buffer request.
                igtlUint32 cell[3] = {static_cast<igtlUint32>(t[0]), static_cast<igtlUint32>(t[1]),
                                      static_cast<igtlUint32>(t[2])};
                polygons->AddCell(3, cell);
            }
            message->SetPolygons(polygons);
        }
        if (!colors.empty())
        {
            // Four floats per colour are stored here. The wider packed layout is produced later,
            // when the message is packed.
            std::vector<igtlFloat32> values = flatten(colors, 4);
            message->AddAttribute(
                attribute("vertex colors", kAttributePointRgba, static_cast<igtlUint32>(colors.size()), values));
        }
        addTag(*message, tag);
        return message;
    }

    igtl::PolyDataMessage::Pointer pointCloudToIgtl(const PointCloud& pointCloud, const std::string& deviceName,
                                                    const std::string& tag)
    {
        igtl::PolyDataMessage::Pointer message = newPolyDataMessage(deviceName);
        const std::vector<Eigen::Vector3d>& cloud = pointCloud.points();
        if (!cloud.empty())
        {
            // Message points are single precision, so coordinates are rounded to float before they
            // are added.
            std::vector<Eigen::Vector3f> single;
            single.reserve(cloud.size());
            for (const Eigen::Vector3d& p : cloud)
                single.push_back(p.cast<float>());
            message->SetPoints(pointArray(single));
        }
        if (pointCloud.hasNormals())
        {
            std::vector<igtlFloat32> values = flatten(pointCloud.normals(), 3);
            message->AddAttribute(attribute("vertex normals", kAttributePointNormal,
                                            static_cast<igtlUint32>(pointCloud.normals().size()), values));
        }
        if (!pointCloud.colors().empty())
        {
            std::vector<igtlFloat32> values;
            values.reserve(pointCloud.colors().size() * 4);
            for (const Eigen::Vector3d& c : pointCloud.colors())
            {
                for (int i = 0; i < 3; ++i)
                    values.push_back(static_cast<igtlFloat32>(c[i]));
                // Cloud colours have three components and the attribute needs four, so alpha is
                // set to opaque: (0.2, 0.4, 0.6) becomes (0.2, 0.4, 0.6, 1). The way back in
                // igtlToPointCloud() takes the first three again.
                values.push_back(1.0f);
            }
            message->AddAttribute(attribute("vertex colors", kAttributePointRgba,
                                            static_cast<igtlUint32>(pointCloud.colors().size()), values));
        }
        addTag(*message, tag);
        return message;
    }

    // Appends to `mesh` and does not clear it. False means a null mesh or a message without
    // polygons, and in both cases nothing was added.
    bool igtlToMesh(const igtl::PolyDataMessage& constMessage, Mesh* mesh)
    {
        auto& message = const_cast<igtl::PolyDataMessage&>(constMessage);
        const size_t polygonTotal = polygonCount(message);
        if (!mesh || polygonTotal == 0)
            return false;
        igtl::PolyDataAttribute* pointNormals = firstOfType(message, kAttributePointNormal);
        igtl::PolyDataAttribute* cellNormals = firstOfType(message, kAttributeCellNormal);
        igtl::PolyDataAttribute* pointColors = firstOfType(message, kAttributePointRgba);
        igtl::PolyDataAttribute* cellColors = firstOfType(message, kAttributeCellRgba);

        const std::vector<Eigen::Vector3d> vertices = points(message);
        // Offset from message indices to mesh indices, taken before vertices are added. If the
        // mesh already has 10 vertices, the cell (0,1,2) becomes the face (10,11,12).
        const int base = mesh->numVertices();
        for (const Eigen::Vector3d& v : vertices)
            mesh->addVertex(v);
        // Face i of the message, as the mesh's face index (cells that form no face have none).
        std::vector<int> faceOf;
        faceOf.reserve(polygonTotal);
        igtl::PolyDataCellArray* polygons = message.GetPolygons();
        std::vector<igtlUint32> cell;
        for (size_t i = 0; i < polygonTotal; ++i)
        {
            const igtlUint32 size = polygons->GetCellSize(static_cast<unsigned int>(i));
            // At least one entry, so data() points to real storage even for a cell reported as
            // empty.
            cell.assign(std::max<igtlUint32>(size, 1), 0);
            // The size test comes first, because begin() + 3 is valid only with three entries. The
            // first three indices are checked against this message's own points and form the face;
            // a cell with a bad index is skipped and the rest go on.
            if (size < 3 || !polygons->GetCell(static_cast<unsigned int>(i), cell.data()) ||
                std::any_of(cell.begin(), cell.begin() + 3, [&](igtlUint32 index) { return index >= vertices.size(); }))
                continue;
            // Read before adding, since the new face takes the next free index.
            const int face = mesh->numFaces();
            if (mesh->addFace(Eigen::Vector3i(base + int(cell[0]), base + int(cell[1]), base + int(cell[2]))))
            {
                // Fills the gap left by skipped cells. If cell 0 gave a face and cells 1 and 2 did
                // not, the list has one entry at i = 3; resize adds -1 twice, and the push lands
                // at index 3.
                faceOf.resize(i, -1);
                faceOf.push_back(face);
            }
        }
        // Covers skipped cells at the end, so the list can be indexed by any cell number of the
        // message.
        faceOf.resize(polygonTotal, -1);

        // Valid only for cells with a face: -1 would be used as a face index. Both users test
        // faceOf[i] first.
        const auto faceCorner = [&](size_t i) { return mesh->faceVertices(faceOf[i])[0]; };
        // Point normals take precedence; cell normals are used only if the message has no point
        // normals at all.
        if (pointNormals)
        {
            // The limit stops surplus elements from addressing vertices beyond those just added.
            // With fewer elements than vertices, the remaining vertices get no normal from the
            // message.
            const auto values = elements(pointNormals, vertices.size(), 3);
            for (size_t i = 0; i < values.size(); ++i)
                mesh->setVertexNormal(base + int(i), Eigen::Vector3d(values[i][0], values[i][1], values[i][2]));
        }
        else if (cellNormals)
        {
            // Element i belongs to cell i of the message, not to face i of the mesh, so it is
            // looked up through faceOf. The value is stored at the first corner of that face.
            const auto values = elements(cellNormals, polygonTotal, 3);
            for (size_t i = 0; i < values.size(); ++i)
                if (faceOf[i] >= 0)
                    mesh->setHalfedgeNormal(faceCorner(i), faceOf[i],
                                            Eigen::Vector3d(values[i][0], values[i][1], values[i][2]));
        }
        // The same precedence as for normals, decided separately: a message may use point normals
        // together with cell colours.
        if (pointColors)
        {
            const auto values = elements(pointColors, vertices.size(), 4);
            for (size_t i = 0; i < values.size(); ++i)
                mesh->setVertexColor(base + int(i), Eigen::Vector4f(values[i][0], values[i][1], values[i][2], values[i][3]));
        }
        else if (cellColors)
        {
            const auto values = elements(cellColors, polygonTotal, 4);
            for (size_t i = 0; i < values.size(); ++i)
                if (faceOf[i] >= 0)
                    mesh->setHalfedgeColor(faceCorner(i), faceOf[i],
                                           Eigen::Vector4f(values[i][0], values[i][1], values[i][2], values[i][3]));
        }
        mesh->computeVertexNormals(3);
        // True says that the message had polygons; if each cell was skipped, the mesh has gained
        // vertices but no faces.
        return true;
    }

    std::unique_ptr<Mesh> igtlToMesh(const igtl::PolyDataMessage& message)
    {
        auto mesh = std::make_unique<Mesh>("");
        // A refused message discards the new mesh and gives null, so callers never receive an
        // empty mesh for a message without polygons.
        if (!IGTL::igtlToMesh(message, mesh.get()))
            return nullptr;
        return mesh;
    }

    // Unlike igtlToMesh(), this replaces the points of the target. A null target or a message
    // without points leaves it untouched and returns false.
    bool igtlToPointCloud(const igtl::PolyDataMessage& constMessage, PointCloud* pointCloud)
    {
        auto& message = const_cast<igtl::PolyDataMessage&>(constMessage);
        if (!pointCloud || pointCount(message) == 0)
            return false;
        std::vector<Eigen::Vector3d> cloud = points(message);
        // Taken before the vector is moved into the cloud; afterwards its size could not be relied
        // on.
        const size_t count = cloud.size();
        pointCloud->setPoints(std::move(cloud));
        // Normals and colours describe the points only when there is one for each.
        igtl::PolyDataAttribute* normals = firstOfType(message, kAttributePointNormal);
        // A differing count is not an error: the points are kept and the normals are left out.
        if (normals && normals->GetSize() == count)
        {
            std::vector<Eigen::Vector3d> values;
            for (const auto& n : elements(normals, count, 3))
                values.emplace_back(n[0], n[1], n[2]);
            // elements() returns nothing when the attribute has fewer than three components, so
            // the count is checked again before the normals are set.
            if (values.size() == count)
                pointCloud->setNormals(std::move(values));
        }
        igtl::PolyDataAttribute* colors = firstOfType(message, kAttributePointRgba);
        if (colors && colors->GetSize() == count)
        {
            std::vector<Eigen::Vector3d> values;
            // Asks for three of the colour components, because the cloud stores no alpha.
            for (const auto& c : elements(colors, count, 3))
                values.emplace_back(c[0], c[1], c[2]);
            if (values.size() == count)
                pointCloud->setColors(std::move(values));
        }
        return true;
    }

    std::unique_ptr<PointCloud> igtlToPointCloud(const igtl::PolyDataMessage& message)
    {
        auto cloud = std::make_unique<PointCloud>(0, 0, "");
        // Null stands for a message without points; the empty cloud made above is then dropped.
        if (!IGTL::igtlToPointCloud(message, cloud.get()))
            return nullptr;
        return cloud;
    }
}
