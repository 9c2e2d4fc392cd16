// VeltranoFile: the writer and the checking reader of the native data format (docs/vlo-format.md).
// Both sides work on one contiguous byte block; failures inside are thrown as small private exceptions and
// turned into the one log line at the public entry points, so nothing escapes to the caller.
#include "Host/file/VeltranoFile.h"

#include "Host/config/Properties.h"
#include "Host/config/PropertiesIO.h"
#include "Host/core/Log.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Host/tracking/TrackingSequence.h"

#include <zlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <system_error>

// Pixel blocks and arrays are copied as they lie in memory, which is the file's byte order only here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the format copies little-endian memory as it is");

namespace Veltrano
{
    namespace
    {
        constexpr char kCategory[] = "VeltranoFile";
        constexpr uint8_t kMagic[8] = {0x89, 'V', 'L', 'O', '\r', '\n', 0x1A, '\n'};
        constexpr uint32_t kVersion = 1;
        constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
        // Fixed part of one image in an image set; at least one element follows it.
        constexpr uint64_t kImageHeaderSize = 73;
        // A sample is stored as large as the host holds it (the pose's alignment pads it to 160 bytes), so that
        // reading N samples never allocates more than the N samples of input.
        constexpr uint64_t kSampleSize = 160;
        constexpr uint64_t kSampleReservedSize = 12;
        constexpr uint64_t kVec3dSize = 24;

        enum class ItemKind : uint32_t
        {
            ImageSet = 1,
            TrackedImageSet = 2,
            TrackingSequence = 3,
            Mesh = 4,
            PointCloud = 5,
        };

        uint32_t crc32Of(const uint8_t* data, size_t size)
        {
            return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, size));
        }

        // Bytes of one stored element; a half-float image is held, and stored, as 32-bit floats.
        uint64_t storedElementSize(PixelType type)
        {
            return type == PixelType::HalfFloat ? 4 : static_cast<uint64_t>(ImageDescriptor::typeSize(type));
        }

        bool isKnownModality(int32_t modality)
        {
            return modality >= Data::MODALITY_NONE && modality <= Data::MODALITY_DISTANCE;
        }

        std::string byteCount(uint64_t n)
        {
            return std::to_string(n) + (n == 1 ? " byte" : " bytes");
        }

        std::string hex32(uint32_t value)
        {
            std::ostringstream out;
            out << "0x" << std::hex << std::setw(8) << std::setfill('0') << value;
            return out.str();
        }

        // ---------------------------------------------------------------- writing

        struct SaveFailure
        {
            std::string message;
        };

        class Writer
        {
        public:
            explicit Writer(std::vector<uint8_t>& out) : m_out(out) {}

            size_t size() const { return m_out.size(); }
            void bytes(const void* data, size_t count)
            {
                const auto* p = static_cast<const uint8_t*>(data);
                m_out.insert(m_out.end(), p, p + count);
            }
            void u8(uint8_t v) { m_out.push_back(v); }
            void u32(uint32_t v) { bytes(&v, sizeof v); }
            void i32(int32_t v) { bytes(&v, sizeof v); }
            void u64(uint64_t v) { bytes(&v, sizeof v); }
            void f32(float v) { bytes(&v, sizeof v); }
            void f64(double v) { bytes(&v, sizeof v); }
            void count(size_t n, const std::string& what)
            {
                if (n > kMaxCount)
                    throw SaveFailure{what + " holds " + std::to_string(n) + " elements, more than the format's limit"};
                u32(static_cast<uint32_t>(n));
            }
            void string(const std::string& s, const std::string& what)
            {
                if (s.size() > std::numeric_limits<uint32_t>::max())
                    throw SaveFailure{what + " is longer than 4 GiB"};
                u32(static_cast<uint32_t>(s.size()));
                bytes(s.data(), s.size());
            }
            void mat4(const Eigen::Matrix4d& m)
            {
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c)
                        f64(m(r, c));
            }
            void vec3d(const Eigen::Vector3d& v)
            {
                f64(v.x());
                f64(v.y());
                f64(v.z());
            }
            void patchU64(size_t at, uint64_t v) { std::memcpy(m_out.data() + at, &v, sizeof v); }
            const uint8_t* at(size_t offset) const { return m_out.data() + offset; }

        private:
            std::vector<uint8_t>& m_out;
        };

        void writeHead(Writer& w, const Data& item)
        {
            w.string(item.name(), "the name");
            w.mat4(item.matrix());
        }

        void writeImageSet(Writer& w, const SharedImageSet& set)
        {
            writeHead(w, set);
            if (!isKnownModality(set.modality()))
                throw SaveFailure{"its modality " + std::to_string(set.modality()) + " is not one the format knows"};
            w.i32(set.modality());
            w.u32(set.hasTimestamps() ? 1u : 0u);
            w.count(static_cast<size_t>(set.size()), "the set");
            for (int i = 0; i < set.size(); ++i)
            {
                const SharedImage& image = *set.images()[static_cast<size_t>(i)];
                const std::string which = "image " + std::to_string(i);
                // Downloads a texture that holds newer content than the memory copy.
                std::shared_ptr<MemImage> mem = image.sharedMem();
                if (!mem)
                    throw SaveFailure{which + " has no main-memory form and none could be made"};
                const ImageDescriptor& d = mem->descriptor();
                if (!d.isValid())
                    throw SaveFailure{which + " has an invalid descriptor (no elements or an unknown pixel type)"};
                if (static_cast<uint64_t>(mem->elementSize()) != storedElementSize(d.pixelType))
                    throw SaveFailure{which + " holds elements of an unexpected size"};
                if (!isKnownModality(image.modality()))
                    throw SaveFailure{which + " has a modality the format does not know"};
                w.f64(set.timestamps()[static_cast<size_t>(i)]);
                w.i32(image.modality());
                w.u32(static_cast<uint32_t>(d.pixelType));
                w.i32(d.width);
                w.i32(d.height);
                w.i32(d.slices);
                w.i32(d.channels);
                w.vec3d(d.spacing);
                w.u8(d.isMetric ? 1 : 0);
                w.f64(d.shift);
                w.f64(d.scale);
                w.bytes(mem->rawPointer(), mem->storageSize());
            }
        }

        void writeTrackingSequence(Writer& w, const TrackingSequence& sequence)
        {
            writeHead(w, sequence);
            w.string(sequence.trackerID().ID(), "the tracker ID");
            w.string(sequence.trackerID().modelNumber(), "the tracker model number");
            w.string(sequence.trackerID().name(), "the tracker name");
            w.mat4(sequence.calibration());
            w.count(static_cast<size_t>(sequence.size()), "the sequence");
            for (int i = 0; i < sequence.size(); ++i)
            {
                w.mat4(sequence.rawMatrix(i));
                w.f64(sequence.timestamp(i));
                w.f64(sequence.quality(i));
                w.i32(sequence.flags(i));
                static constexpr uint8_t reserved[kSampleReservedSize] = {};
                w.bytes(reserved, sizeof reserved);
            }
        }

        void writeMesh(Writer& w, const Mesh& mesh)
        {
            writeHead(w, mesh);
            const size_t vertices = mesh.vertices().size();
            w.count(vertices, "the mesh");
            w.count(mesh.faces().size(), "the mesh's face list");
            const bool normals = mesh.hasVertexNormals();
            const bool colors = mesh.hasVertexColors();
            if ((normals && mesh.vertexNormals().size() != vertices) ||
                (colors && mesh.vertexColors().size() != vertices))
                throw SaveFailure{"its normals or colours do not match its vertices"};
            w.u32((normals ? 1u : 0u) | (colors ? 2u : 0u));
            for (const Eigen::Vector3d& v : mesh.vertices())
                w.vec3d(v);
            for (const Eigen::Vector3i& f : mesh.faces())
            {
                w.i32(f[0]);
                w.i32(f[1]);
                w.i32(f[2]);
            }
            if (normals)
                for (const Eigen::Vector3d& n : mesh.vertexNormals())
                    w.vec3d(n);
            if (colors)
                for (const Eigen::Vector4f& c : mesh.vertexColors())
                    for (int k = 0; k < 4; ++k)
                        w.f32(c[k]);
        }

        void writePointCloud(Writer& w, const PointCloud& cloud)
        {
            writeHead(w, cloud);
            w.count(cloud.points().size(), "the point cloud");
            w.count(cloud.normals().size(), "the point cloud's normals");
            w.count(cloud.colors().size(), "the point cloud's colours");
            for (const auto* list : {&cloud.points(), &cloud.normals(), &cloud.colors()})
                for (const Eigen::Vector3d& v : *list)
                    w.vec3d(v);
        }

        // Writes one section; SaveFailure when the item is of a kind the format does not hold.
        void writeItem(Writer& w, const Data& item)
        {
            ItemKind kind;
            if (dynamic_cast<const TrackedSharedImageSet*>(&item))
                kind = ItemKind::TrackedImageSet;
            else if (dynamic_cast<const SharedImageSet*>(&item))
                kind = ItemKind::ImageSet;
            else if (dynamic_cast<const TrackingSequence*>(&item))
                kind = ItemKind::TrackingSequence;
            else if (dynamic_cast<const Mesh*>(&item))
                kind = ItemKind::Mesh;
            else if (dynamic_cast<const PointCloud*>(&item))
                kind = ItemKind::PointCloud;
            else
                throw SaveFailure{"it is of data kind " + std::to_string(item.kind()) +
                                  ", which the format does not hold (only image sets, tracking sequences, meshes "
                                  "and point clouds)"};

            w.u32(static_cast<uint32_t>(kind));
            const size_t lengthAt = w.size();
            w.u64(0);
            const size_t payloadAt = w.size();
            switch (kind)
            {
            case ItemKind::ImageSet:
            case ItemKind::TrackedImageSet:
                writeImageSet(w, static_cast<const SharedImageSet&>(item));
                break;
            case ItemKind::TrackingSequence:
                writeTrackingSequence(w, static_cast<const TrackingSequence&>(item));
                break;
            case ItemKind::Mesh:
                writeMesh(w, static_cast<const Mesh&>(item));
                break;
            case ItemKind::PointCloud:
                writePointCloud(w, static_cast<const PointCloud&>(item));
                break;
            }
            const size_t length = w.size() - payloadAt;
            w.patchU64(lengthAt, length);
            w.u32(crc32Of(w.at(payloadAt), length));
        }

        // Serializes the list; SaveFailure names the item that could not be written.
        void serialize(const DataList& data, std::vector<uint8_t>& out)
        {
            Writer w(out);
            w.bytes(kMagic, sizeof kMagic);
            w.u32(kVersion);
            if (data.size() > std::numeric_limits<uint32_t>::max())
                throw SaveFailure{"the list holds more items than the format can count"};
            w.u32(static_cast<uint32_t>(data.size()));
            for (size_t i = 0; i < data.size(); ++i)
            {
                const std::string which = "item " + std::to_string(i) + " of " + std::to_string(data.size());
                const Data* item = data[i];
                if (!item)
                    throw SaveFailure{which + " is null"};
                try
                {
                    writeItem(w, *item);
                }
                catch (const SaveFailure& failure)
                {
                    throw SaveFailure{which + " ('" + item->name() + "') cannot be written: " + failure.message};
                }
            }
        }

        // ---------------------------------------------------------------- reading

        using LoadError = VeltranoFile::LoadError;

        struct LoadFailure
        {
            LoadError reason;
            uint64_t offset; // from the start of the input
            std::string detail;
        };

        // A cursor over bytes that lie at `base` in the whole input. Every read checks the bytes that remain and
        // throws LoadFailure, naming the field, when they do not suffice.
        class Reader
        {
        public:
            Reader(const uint8_t* data, size_t size, uint64_t base) : m_data(data), m_size(size), m_base(base) {}

            size_t remaining() const { return m_size - m_pos; }
            uint64_t offset() const { return m_base + m_pos; }

            [[noreturn]] void fail(LoadError reason, uint64_t at, std::string detail) const
            {
                throw LoadFailure{reason, at, std::move(detail)};
            }

            const uint8_t* take(size_t count, const std::string& what)
            {
                if (count > remaining())
                    fail(LoadError::Truncated, offset(),
                         what + ": " + byteCount(count) + " needed, " + byteCount(remaining()) + " left");
                const uint8_t* p = m_data + m_pos;
                m_pos += count;
                return p;
            }

            template <typename T> T value(const std::string& what)
            {
                T v;
                std::memcpy(&v, take(sizeof(T), what), sizeof(T));
                return v;
            }
            uint8_t u8(const std::string& what) { return value<uint8_t>(what); }
            uint32_t u32(const std::string& what) { return value<uint32_t>(what); }
            int32_t i32(const std::string& what) { return value<int32_t>(what); }
            uint64_t u64(const std::string& what) { return value<uint64_t>(what); }
            float f32(const std::string& what) { return value<float>(what); }
            double f64(const std::string& what) { return value<double>(what); }

            Eigen::Vector3d vec3d(const std::string& what)
            {
                const double x = f64(what);
                const double y = f64(what);
                return Eigen::Vector3d(x, y, f64(what));
            }

            Eigen::Matrix4d mat4(const std::string& what)
            {
                Eigen::Matrix4d m;
                const uint8_t* p = take(16 * sizeof(double), what);
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c, p += sizeof(double))
                        std::memcpy(&m(r, c), p, sizeof(double));
                return m;
            }

            std::string string(const std::string& what)
            {
                const uint64_t at = offset();
                const uint32_t length = u32("the length of " + what);
                requireBytes(length, 1, at, what);
                const auto* p = reinterpret_cast<const char*>(take(length, what));
                return std::string(p, length);
            }

            // A count of at most kMaxCount (the containers index with int).
            uint32_t count(const std::string& what)
            {
                const uint64_t at = offset();
                const uint32_t n = u32(what);
                if (n > kMaxCount)
                    fail(LoadError::InvalidValue, at, what + " is " + std::to_string(n) + ", above the limit 2^31 - 1");
                return n;
            }

            // Checks that `count` elements of `elementSize` bytes fit into what remains, before anything is
            // allocated for them. The product is formed in 64 bits; an overflow counts as too large.
            uint64_t requireBytes(uint64_t count, uint64_t elementSize, uint64_t at, const std::string& what) const
            {
                uint64_t bytes = 0;
                if (__builtin_mul_overflow(count, elementSize, &bytes))
                    fail(LoadError::SizeExceedsInput, at,
                         what + ": " + std::to_string(count) + " x " + byteCount(elementSize) +
                             " needed, more than 2^64");
                if (bytes > remaining())
                    fail(LoadError::SizeExceedsInput, at,
                         what + ": " + byteCount(bytes) + " needed, " + byteCount(remaining()) + " left");
                return bytes;
            }

            void expectEnd(const std::string& what) const
            {
                if (remaining() != 0)
                    fail(LoadError::TrailingBytes, offset(), byteCount(remaining()) + " unread after " + what);
            }

        private:
            const uint8_t* m_data;
            size_t m_size;
            uint64_t m_base;
            size_t m_pos = 0;
        };

        void readHead(Reader& r, Data& item)
        {
            item.setName(r.string("the name"));
            item.setMatrix(r.mat4("the matrix"));
        }

        int32_t readModality(Reader& r, const std::string& what)
        {
            const uint64_t at = r.offset();
            const int32_t modality = r.i32(what);
            if (!isKnownModality(modality))
                r.fail(LoadError::InvalidValue, at, what + " is " + std::to_string(modality) + ", not one of 0 to 9");
            return modality;
        }

        std::shared_ptr<SharedImage> readImage(Reader& r, int index, double& timestamp)
        {
            const std::string which = "image " + std::to_string(index);
            timestamp = r.f64("the timestamp of " + which);
            const int32_t modality = readModality(r, "the modality of " + which);

            ImageDescriptor d;
            const uint64_t typeAt = r.offset();
            d.pixelType = static_cast<PixelType>(r.u32("the pixel type of " + which));
            if (!ImageDescriptor::isKnownType(d.pixelType))
                r.fail(LoadError::InvalidValue, typeAt,
                       "the pixel type of " + which + " is " + hex32(static_cast<uint32_t>(d.pixelType)) +
                           ", not a known one");
            const uint64_t sizesAt = r.offset();
            int* sizes[] = {&d.width, &d.height, &d.slices, &d.channels};
            const char* names[] = {"width", "height", "slices", "channels"};
            for (int k = 0; k < 4; ++k)
            {
                const uint64_t at = r.offset();
                *sizes[k] = r.i32("the " + std::string(names[k]) + " of " + which);
                if (*sizes[k] < 1)
                    r.fail(LoadError::InvalidValue, at,
                           "the " + std::string(names[k]) + " of " + which + " is " + std::to_string(*sizes[k]) +
                               ", below 1");
            }
            d.spacing = r.vec3d("the spacing of " + which);
            const uint64_t metricAt = r.offset();
            const uint8_t metric = r.u8("the metric flag of " + which);
            if (metric > 1)
                r.fail(LoadError::InvalidValue, metricAt,
                       "the metric flag of " + which + " is " + std::to_string(metric) + ", not 0 or 1");
            d.isMetric = metric == 1;
            d.shift = r.f64("the shift of " + which);
            d.scale = r.f64("the scale of " + which);

            uint64_t elements = 1;
            for (int* size : sizes)
                if (__builtin_mul_overflow(elements, static_cast<uint64_t>(*size), &elements))
                    r.fail(LoadError::SizeExceedsInput, sizesAt,
                           "the elements of " + which + ": more than 2^64 needed");
            const uint64_t bytes =
                r.requireBytes(elements, storedElementSize(d.pixelType), sizesAt, "the elements of " + which);

            std::shared_ptr<MemImage> mem = MemImage::create(d);
            if (!mem || mem->storageSize() != bytes)
                r.fail(LoadError::InvalidValue, typeAt, "no image can be made of the descriptor of " + which);
            std::memcpy(mem->rawPointer(), r.take(static_cast<size_t>(bytes), "the elements of " + which),
                        static_cast<size_t>(bytes));
            auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
            image->setModality(static_cast<Data::Modality>(modality));
            return image;
        }

        void readImageSet(Reader& r, SharedImageSet& set)
        {
            readHead(r, set);
            set.setModality(static_cast<Data::Modality>(readModality(r, "the modality of the set")));
            const uint64_t flagsAt = r.offset();
            const uint32_t flags = r.u32("the flags of the set");
            if (flags & ~1u)
                r.fail(LoadError::InvalidValue, flagsAt, "the flags of the set hold undefined bits " + hex32(flags));
            const uint64_t countAt = r.offset();
            const uint32_t count = r.count("the image count");
            // The smallest image is its fixed part and one byte of elements.
            r.requireBytes(count, kImageHeaderSize + 1, countAt, "the images");
            for (uint32_t i = 0; i < count; ++i)
            {
                double timestamp = 0.0;
                set.add(readImage(r, static_cast<int>(i), timestamp));
                if (flags & 1u)
                    set.setTimestamp(timestamp, static_cast<int>(i));
            }
        }

        void readTrackingSequence(Reader& r, TrackingSequence& sequence)
        {
            readHead(r, sequence);
            std::string id = r.string("the tracker ID");
            std::string model = r.string("the tracker model number");
            std::string name = r.string("the tracker name");
            sequence.setTrackerID(TrackerID(std::move(id), std::move(model), std::move(name)));
            sequence.setCalibration(r.mat4("the calibration"));
            const uint64_t countAt = r.offset();
            const uint32_t count = r.count("the sample count");
            r.requireBytes(count, kSampleSize, countAt, "the samples");
            sequence.reserve(static_cast<int>(count));
            for (uint32_t i = 0; i < count; ++i)
            {
                const std::string which = "sample " + std::to_string(i);
                const Eigen::Matrix4d raw = r.mat4("the pose of " + which);
                const double timestamp = r.f64("the timestamp of " + which);
                const double quality = r.f64("the quality of " + which);
                const int32_t flags = r.i32("the flags of " + which);
                r.take(kSampleReservedSize, "the reserved bytes of " + which);
                sequence.add(raw, timestamp, quality, flags);
            }
        }

        void readMesh(Reader& r, Mesh& mesh)
        {
            readHead(r, mesh);
            const uint64_t countsAt = r.offset();
            const uint32_t vertices = r.count("the vertex count");
            const uint32_t faces = r.count("the face count");
            const uint64_t flagsAt = r.offset();
            const uint32_t flags = r.u32("the attribute flags");
            if (flags & ~3u)
                r.fail(LoadError::InvalidValue, flagsAt, "the attribute flags hold undefined bits " + hex32(flags));
            // Both counts are below 2^31, so this sum cannot overflow.
            const uint64_t perVertex = kVec3dSize + ((flags & 1u) ? kVec3dSize : 0) + ((flags & 2u) ? 16 : 0);
            const uint64_t needed = vertices * perVertex + faces * uint64_t{12};
            r.requireBytes(needed, 1, countsAt, "the vertices and faces");

            mesh.reserve(static_cast<int>(vertices), static_cast<int>(faces));
            for (uint32_t i = 0; i < vertices; ++i)
                mesh.addVertex(r.vec3d("a vertex"));
            for (uint32_t f = 0; f < faces; ++f)
            {
                const uint64_t at = r.offset();
                Eigen::Vector3i face;
                for (int k = 0; k < 3; ++k)
                    face[k] = r.i32("a face");
                if (!mesh.addFace(face))
                    r.fail(LoadError::InvalidValue, at,
                           "face " + std::to_string(f) + " refers to a vertex outside [0, " + std::to_string(vertices) +
                               ")");
            }
            if (flags & 1u)
                for (uint32_t i = 0; i < vertices; ++i)
                    mesh.setVertexNormal(static_cast<int>(i), r.vec3d("a vertex normal"));
            if (flags & 2u)
                for (uint32_t i = 0; i < vertices; ++i)
                {
                    Eigen::Vector4f color;
                    for (int k = 0; k < 4; ++k)
                        color[k] = r.f32("a vertex colour");
                    mesh.setVertexColor(static_cast<int>(i), color);
                }
        }

        std::vector<Eigen::Vector3d> readVectors(Reader& r, uint32_t count, const std::string& what)
        {
            r.requireBytes(count, kVec3dSize, r.offset(), what);
            std::vector<Eigen::Vector3d> out(count);
            for (Eigen::Vector3d& v : out)
                v = r.vec3d(what);
            return out;
        }

        void readPointCloud(Reader& r, PointCloud& cloud)
        {
            readHead(r, cloud);
            const uint64_t countsAt = r.offset();
            const uint32_t points = r.count("the point count");
            const uint32_t normals = r.count("the normal count");
            const uint32_t colors = r.count("the colour count");
            r.requireBytes(uint64_t{points} + normals + colors, kVec3dSize, countsAt,
                           "the points, normals and colours");
            cloud.setPoints(readVectors(r, points, "the points"));
            cloud.setNormals(readVectors(r, normals, "the normals"));
            cloud.setColors(readVectors(r, colors, "the colours"));
        }

        std::unique_ptr<Data> readItem(ItemKind kind, Reader& r)
        {
            std::unique_ptr<Data> item;
            switch (kind)
            {
            case ItemKind::ImageSet:
            case ItemKind::TrackedImageSet:
            {
                auto set = kind == ItemKind::TrackedImageSet ? std::make_unique<TrackedSharedImageSet>()
                                                             : std::make_unique<SharedImageSet>();
                readImageSet(r, *set);
                item = std::move(set);
                break;
            }
            case ItemKind::TrackingSequence:
            {
                auto sequence = std::make_unique<TrackingSequence>();
                readTrackingSequence(r, *sequence);
                item = std::move(sequence);
                break;
            }
            case ItemKind::Mesh:
            {
                auto mesh = std::make_unique<Mesh>();
                readMesh(r, *mesh);
                item = std::move(mesh);
                break;
            }
            case ItemKind::PointCloud:
            {
                auto cloud = std::make_unique<PointCloud>();
                readPointCloud(r, *cloud);
                item = std::move(cloud);
                break;
            }
            }
            r.expectEnd("the item's last field");
            return item;
        }

        // ---------------------------------------------------------------- live image files (.bin)

        constexpr uint8_t kBinMagic[8] = {0x89, 'V', 'L', 'B', '\r', '\n', 0x1A, '\n'};
        constexpr uint32_t kBinHeader = 16, kBinFrame = 17, kBinClosing = 18;

        ImageDescriptor readBinDescriptor(Reader& r, const std::string& which)
        {
            ImageDescriptor d;
            const uint64_t typeAt = r.offset();
            d.pixelType = static_cast<PixelType>(r.u32("the pixel type of " + which));
            if (!ImageDescriptor::isKnownType(d.pixelType))
                r.fail(LoadError::InvalidValue, typeAt, "the pixel type of " + which + " is not a known one");
            int* sizes[] = {&d.width, &d.height, &d.slices, &d.channels};
            for (int* size : sizes)
            {
                const uint64_t at = r.offset();
                *size = r.i32("a size of " + which);
                if (*size < 1)
                    r.fail(LoadError::InvalidValue, at, "a size of " + which + " is below 1");
            }
            d.spacing = r.vec3d("the spacing of " + which);
            const uint64_t metricAt = r.offset();
            const uint8_t metric = r.u8("the metric flag of " + which);
            if (metric > 1)
                r.fail(LoadError::InvalidValue, metricAt, "the metric flag of " + which + " is not 0 or 1");
            d.isMetric = metric == 1;
            d.shift = r.f64("the shift of " + which);
            d.scale = r.f64("the scale of " + which);
            return d;
        }

        // The FFV1 packet of one key frame back into an 8-bit image of the descriptor; null when it does not
        // decode to exactly that layout.
        std::shared_ptr<MemImage> decodeFfv1(const uint8_t* data, size_t size, const ImageDescriptor& d)
        {
            if (d.pixelType != PixelType::UByte || d.slices != 1 || d.channels < 1 || d.channels > 4)
                return nullptr;
            const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FFV1);
            if (!codec)
                return nullptr;
            AVCodecContext* context = avcodec_alloc_context3(codec);
            AVPacket* packet = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            std::shared_ptr<MemImage> result;
            if (context && packet && frame)
            {
                context->width = d.width;
                context->height = d.height;
                context->thread_count = 1;
                std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
                std::memcpy(padded.data(), data, size);
                packet->data = padded.data();
                packet->size = static_cast<int>(size);
                const AVPixelFormat expected[] = {AV_PIX_FMT_GRAY8, AV_PIX_FMT_YA8, AV_PIX_FMT_BGR0, AV_PIX_FMT_BGRA};
                if (avcodec_open2(context, codec, nullptr) >= 0 && avcodec_send_packet(context, packet) >= 0 &&
                    avcodec_receive_frame(context, frame) >= 0 && frame->width == d.width &&
                    frame->height == d.height && frame->format == expected[d.channels - 1])
                {
                    result = MemImage::create(d);
                    auto* out = static_cast<uint8_t*>(result->rawPointer());
                    const int stored = d.channels == 3 ? 4 : d.channels;
                    for (int y = 0; y < d.height; ++y)
                    {
                        const uint8_t* row = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0];
                        for (int x = 0; x < d.width; ++x)
                            std::memcpy(out + (static_cast<size_t>(y) * d.width + x) * d.channels, row + x * stored,
                                        static_cast<size_t>(d.channels));
                    }
                }
            }
            av_frame_free(&frame);
            av_packet_free(&packet);
            avcodec_free_context(&context);
            return result;
        }

        OwningDataList parseBin(ByteBufferView input, const std::string& source)
        {
            Reader file(input.data(), input.size(), 0);
            file.take(sizeof kBinMagic, "the magic");
            const uint32_t version = file.u32("the version");
            if (version != 1)
                file.fail(LoadError::UnknownVersion, 8, "the version is " + std::to_string(version) + ", not 1");

            auto set = std::make_unique<SharedImageSet>();
            bool header = false, closed = false;
            std::vector<double> timestamps;
            while (file.remaining() > 0 && !closed)
            {
                const std::string which = "section " + std::to_string(timestamps.size() + (header ? 1 : 0));
                // A section or its pixels cut off by the end: the file ends early, the complete frames count.
                if (file.remaining() < 12)
                    break;
                const uint64_t kindAt = file.offset();
                const uint32_t kind = file.u32("the kind of " + which);
                if (kind < kBinHeader || kind > kBinClosing)
                    file.fail(LoadError::UnknownKind, kindAt, "the kind of " + which + " is " + std::to_string(kind));
                const uint64_t length = file.u64("the payload length of " + which);
                if (length > file.remaining() || file.remaining() - length < 4)
                    break;
                const uint64_t payloadAt = file.offset();
                const uint8_t* payload = file.take(static_cast<size_t>(length), "the payload of " + which);
                const uint64_t crcAt = file.offset();
                const uint32_t stored = file.u32("the CRC-32 of " + which);
                if (stored != crc32Of(payload, static_cast<size_t>(length)))
                    file.fail(LoadError::CrcMismatch, crcAt, which + " does not match its CRC-32");
                Reader r(payload, static_cast<size_t>(length), payloadAt);
                if ((kind == kBinHeader) == header)
                    file.fail(LoadError::InvalidValue, kindAt, which + " is out of order");
                if (kind == kBinHeader)
                {
                    set->setName(r.string("the name"));
                    const std::string properties = r.string("the properties");
                    readBinDescriptor(r, "the header");
                    if (!properties.empty())
                    {
                        auto record = PropertiesIO::loadFromString(properties, 1);
                        if (!record)
                            r.fail(LoadError::InvalidValue, payloadAt, "the properties cannot be read");
                        *set->properties() = *record;
                    }
                    header = true;
                }
                else if (kind == kBinFrame)
                {
                    const uint64_t indexAt = r.offset();
                    if (r.u32("the frame index") != timestamps.size())
                        r.fail(LoadError::InvalidValue, indexAt, "the frame index is out of sequence");
                    const double t = r.f64("the timestamp");
                    const ImageDescriptor d = readBinDescriptor(r, "the frame");
                    const uint64_t encodingAt = r.offset();
                    const uint8_t encoding = r.u8("the encoding");
                    const uint64_t count = r.u64("the pixel byte count");
                    r.expectEnd("the frame section");
                    if (encoding > 1)
                        r.fail(LoadError::InvalidValue, encodingAt, "the encoding is " + std::to_string(encoding));
                    if (count > file.remaining())
                        break;  // the pixels are cut off
                    uint64_t expected = 0;
                    if (encoding == 0 &&
                        (__builtin_mul_overflow(d.numElements(), storedElementSize(d.pixelType), &expected) ||
                         expected != count))
                        r.fail(LoadError::InvalidValue, encodingAt, "the pixel byte count does not fit the descriptor");
                    const uint8_t* pixels = file.take(static_cast<size_t>(count), "the pixels");
                    // A compressed frame may shrink a lot, but not without bound: a few bytes must not make the
                    // decoder allocate gigabytes.
                    uint64_t raw = 0;
                    if (encoding == 1 && (__builtin_mul_overflow(d.numElements(), uint64_t{1}, &raw) ||
                                          raw > count * 4096 + (uint64_t{1} << 24)))
                        r.fail(LoadError::SizeExceedsInput, encodingAt, "the FFV1 frame is too small for its size");
                    std::shared_ptr<MemImage> mem;
                    if (encoding == 0)
                    {
                        mem = MemImage::create(d);
                        if (!mem || mem->storageSize() != count)
                            r.fail(LoadError::InvalidValue, encodingAt, "no image can be made of the descriptor");
                        std::memcpy(mem->rawPointer(), pixels, static_cast<size_t>(count));
                    }
                    else if (!(mem = decodeFfv1(pixels, static_cast<size_t>(count), d)))
                        r.fail(LoadError::InvalidValue, encodingAt, "the FFV1 frame does not decode to its descriptor");
                    set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
                    set->setTimestamp(t, set->size() - 1);
                    timestamps.push_back(t);
                }
                else
                {
                    const uint64_t countAt = r.offset();
                    const uint32_t n = r.u32("the frame count");
                    if (n != timestamps.size())
                        r.fail(LoadError::InvalidValue, countAt, "the frame count differs from the frames written");
                    r.requireBytes(n, 8, countAt, "the timestamps");
                    for (uint32_t i = 0; i < n; ++i)
                        set->setTimestamp(r.f64("a timestamp"), static_cast<int>(i));
                    r.expectEnd("the timestamps");
                    closed = true;
                }
            }
            if (!header)
                file.fail(LoadError::Truncated, file.offset(), "the file has no header section");
            if (closed)
                file.expectEnd("the closing section");
            else
                VELTRANO_LOG(3, kCategory,
                             "The live image file" << source << " is unfinished; read its " << timestamps.size()
                                                   << " complete frames.");
            OwningDataList items;
            items.add(std::move(set));
            return items;
        }

        OwningDataList parse(ByteBufferView input, int index, const std::string& source)
        {
            if (input.size() >= sizeof kBinMagic && std::memcmp(input.data(), kBinMagic, sizeof kBinMagic) == 0)
            {
                if (index > 0)
                    throw LoadFailure{LoadError::NoSuchItem, 0, "a live image file holds one item"};
                return parseBin(input, source);
            }
            Reader file(input.data(), input.size(), 0);

            // A short input whose bytes differ from the magic is not ours at all; one that matches is cut off.
            const size_t present = std::min(input.size(), sizeof kMagic);
            if (present > 0 && std::memcmp(input.data(), kMagic, present) != 0)
                file.fail(LoadError::BadMagic, 0, "the input does not start with the Veltrano file magic");
            file.take(sizeof kMagic, "the magic");
            const uint32_t version = file.u32("the version");
            if (version != kVersion)
                file.fail(LoadError::UnknownVersion, 8,
                          "the version is " + std::to_string(version) + ", this reader knows only " +
                              std::to_string(kVersion));
            const uint64_t countAt = file.offset();
            const uint32_t count = file.u32("the item count");

            OwningDataList items;
            for (uint32_t i = 0; i < count; ++i)
            {
                const std::string which = "section " + std::to_string(i) + " of " + std::to_string(count);
                const uint64_t kindAt = file.offset();
                const uint32_t kindValue = file.u32("the kind of " + which);
                if (kindValue < static_cast<uint32_t>(ItemKind::ImageSet) ||
                    kindValue > static_cast<uint32_t>(ItemKind::PointCloud))
                    file.fail(LoadError::UnknownKind, kindAt,
                              "the kind of " + which + " is " + std::to_string(kindValue) + ", not one of 1 to 5");
                const uint64_t lengthAt = file.offset();
                const uint64_t length = file.u64("the payload length of " + which);
                file.requireBytes(length, 1, lengthAt, "the payload of " + which);
                const uint64_t payloadAt = file.offset();
                const uint8_t* payload = file.take(static_cast<size_t>(length), "the payload of " + which);
                const uint64_t crcAt = file.offset();
                const uint32_t stored = file.u32("the CRC-32 of " + which);
                const uint32_t computed = crc32Of(payload, static_cast<size_t>(length));
                if (stored != computed)
                    file.fail(LoadError::CrcMismatch, crcAt,
                              which + " stores " + hex32(stored) + ", its payload of " + byteCount(length) + " gives " +
                                  hex32(computed));

                if (index >= 0 && static_cast<uint32_t>(index) != i)
                    continue;
                Reader reader(payload, static_cast<size_t>(length), payloadAt);
                try
                {
                    items.add(readItem(static_cast<ItemKind>(kindValue), reader));
                }
                catch (const std::bad_alloc&)
                {
                    reader.fail(LoadError::OutOfMemory, payloadAt, "the item of " + which + " could not be allocated");
                }
            }
            file.expectEnd("the last section");
            if (index < -1 || (index >= 0 && static_cast<uint32_t>(index) >= count))
                file.fail(LoadError::NoSuchItem, countAt,
                          "item " + std::to_string(index) + " was asked for, the input holds " + std::to_string(count));
            return items;
        }

        std::optional<OwningDataList> loadFrom(ByteBufferView bytes, int index, LoadError* error,
                                               const std::string& source)
        {
            if (error)
                *error = LoadError::None;
            try
            {
                return parse(bytes, index, source);
            }
            catch (const LoadFailure& failure)
            {
                if (error)
                    *error = failure.reason;
                VELTRANO_LOG(4, kCategory,
                             "Cannot load Veltrano data" << source << ": " << VeltranoFile::reasonText(failure.reason)
                                                         << " at offset " << failure.offset << " (" << failure.detail
                                                         << ").");
                return std::nullopt;
            }
        }

        std::string fromPath(const std::string& path)
        {
            return " from '" + path + "'";
        }
    }

    std::string_view VeltranoFile::reasonText(LoadError error)
    {
        switch (error)
        {
        case LoadError::None:
            return "no error";
        case LoadError::CannotRead:
            return "the file cannot be read";
        case LoadError::BadMagic:
            return "wrong magic";
        case LoadError::UnknownVersion:
            return "unknown format version";
        case LoadError::Truncated:
            return "truncated";
        case LoadError::SizeExceedsInput:
            return "size exceeds the bytes that remain";
        case LoadError::CrcMismatch:
            return "CRC-32 mismatch";
        case LoadError::UnknownKind:
            return "unknown item kind";
        case LoadError::InvalidValue:
            return "invalid value";
        case LoadError::TrailingBytes:
            return "bytes left over";
        case LoadError::NoSuchItem:
            return "no such item";
        case LoadError::OutOfMemory:
            return "out of memory";
        }
        return "unknown error";
    }

    VeltranoFile::VeltranoFile(std::vector<uint8_t>& bytes) : m_bytes(&bytes)
    {
    }

    VeltranoFile::VeltranoFile(std::string path) : m_path(std::move(path))
    {
    }

    bool VeltranoFile::save(DataList data)
    {
        std::vector<uint8_t> out;
        try
        {
            serialize(data, out);
        }
        catch (const SaveFailure& failure)
        {
            VELTRANO_LOG(4, kCategory,
                         "Cannot save Veltrano data" << (m_bytes ? std::string() : " to '" + m_path + "'") << ": "
                                                     << failure.message << ".");
            return false;
        }
        catch (const std::bad_alloc&)
        {
            VELTRANO_LOG(4, kCategory, "Cannot save Veltrano data: out of memory.");
            return false;
        }

        if (m_bytes)
        {
            m_bytes->swap(out);
            return true;
        }

        // Written beside the target and renamed over it, so a failed write never destroys an older file.
        const std::string temporary = m_path + ".part";
        std::error_code ec;
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            if (file)
                file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
            if (file)
                file.close();
            if (!file)
            {
                const int code = errno;
                std::filesystem::remove(temporary, ec);
                VELTRANO_LOG(4, kCategory,
                             "Cannot save Veltrano data to '" << m_path << "': writing '" << temporary
                                                              << "' failed: " << std::strerror(code) << ".");
                return false;
            }
        }
        std::filesystem::rename(temporary, m_path, ec);
        if (ec)
        {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            VELTRANO_LOG(4, kCategory,
                         "Cannot save Veltrano data to '" << m_path << "': renaming '" << temporary
                                                          << "' failed: " << ec.message() << ".");
            return false;
        }
        return true;
    }

    std::optional<OwningDataList> VeltranoFile::load(int index) const
    {
        if (m_bytes)
            return loadFrom(ByteBufferView(m_bytes->data(), m_bytes->size()), index, nullptr, "");

        std::ifstream file(m_path, std::ios::binary);
        std::error_code ec;
        const auto size = std::filesystem::file_size(m_path, ec);
        if (!file || ec)
        {
            VELTRANO_LOG(4, kCategory,
                         "Cannot load Veltrano data" << fromPath(m_path) << ": " << reasonText(LoadError::CannotRead)
                                                     << " (" << (ec ? ec.message() : std::strerror(errno)) << ").");
            return std::nullopt;
        }
        std::vector<uint8_t> bytes;
        try
        {
            bytes.resize(static_cast<size_t>(size));
        }
        catch (const std::bad_alloc&)
        {
            VELTRANO_LOG(4, kCategory,
                         "Cannot load Veltrano data" << fromPath(m_path) << ": " << reasonText(LoadError::OutOfMemory)
                                                     << " (the file holds " << size << " bytes).");
            return std::nullopt;
        }
        file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (static_cast<uint64_t>(file.gcount()) != size)
        {
            VELTRANO_LOG(4, kCategory,
                         "Cannot load Veltrano data" << fromPath(m_path) << ": " << reasonText(LoadError::CannotRead)
                                                     << " (read " << file.gcount() << " of " << size << " bytes).");
            return std::nullopt;
        }
        return loadFrom(ByteBufferView(bytes.data(), bytes.size()), index, nullptr, fromPath(m_path));
    }

    std::optional<OwningDataList> VeltranoFile::load(ByteBufferView bytes, int index, LoadError* error)
    {
        return loadFrom(bytes, index, error, "");
    }
}
