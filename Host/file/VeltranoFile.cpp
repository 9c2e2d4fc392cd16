// VeltranoFile: the writer and the checking reader of the native data format (docs/vlo-format.md).
// The writer fills a vector or streams into a file; the reader works on one contiguous byte block. Failures
// inside are thrown as small private exceptions and turned into the one log line at the public entry points,
// so nothing escapes to the caller.
#include "Host/file/VeltranoFile.h"

#include "Host/config/Properties.h"
#include "Host/config/PropertiesIO.h"
#include "Host/algorithm/DataComponentFactory.h"
#include "Host/core/Log.h"
#include "Host/core/ScopeGuard.h"
#include "Host/data/DataComponentBase.h"
#include "Host/file/Ffv1Codec_p.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Host/tracking/TrackingSequence.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <optional>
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
        // Version 1 is written whenever no item needs more, so older readers keep reading those files.
        constexpr uint32_t kVersion1 = 1;
        constexpr uint32_t kVersion2 = 2;
        constexpr uint64_t kMaxCount = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
        // Fixed part of one image in an image set; at least one element follows it.
        constexpr uint64_t kImageHeaderSize = 73;
        // Version 2 follows the fixed part with the encoding and the byte count.
        constexpr uint64_t kImageEncodingSize = 9;
        // A linked image's timestamp and modality.
        constexpr uint64_t kLinkedImageSize = 12;
        constexpr uint32_t kFlagTimestamps = 1, kFlagLinked = 2, kFlagUseTimestamps = 4;
        // With kFlagLinked: the recording was still being written, so the live image file may hold more frames
        // than the set counts; every frame it holds belongs to the set.
        constexpr uint32_t kFlagOpen = 8;
        constexpr uint8_t kEncodingRaw = 0, kEncodingFfv1 = 1;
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

        // A call on the file failed; `code` is its errno.
        struct WriteFailure
        {
            int code;
        };

        // Where the serialized bytes go. A section's length comes before its payload and its CRC-32 after it;
        // how the length gets filled in and the CRC-32 computed is the writer's business.
        class Writer
        {
        public:
            virtual ~Writer() = default;

            virtual void bytes(const void* data, size_t count) = 0;
            // Writes a placeholder for the payload's length; the payload follows.
            virtual void beginPayload() = 0;
            // Fills in the length of the payload written since beginPayload() and appends its CRC-32.
            virtual void endPayload() = 0;

            void u8(uint8_t v) { bytes(&v, sizeof v); }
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
        };

        // Into a vector: the whole file in memory, the length patched in place and the CRC-32 taken over the
        // finished payload.
        class MemoryWriter final : public Writer
        {
        public:
            explicit MemoryWriter(std::vector<uint8_t>& out) : m_out(out) {}

            void bytes(const void* data, size_t count) override
            {
                const auto* p = static_cast<const uint8_t*>(data);
                m_out.insert(m_out.end(), p, p + count);
            }
            void beginPayload() override
            {
                m_lengthAt = m_out.size();
                u64(0);
            }
            void endPayload() override
            {
                const size_t payloadAt = m_lengthAt + sizeof(uint64_t);
                const uint64_t length = m_out.size() - payloadAt;
                std::memcpy(m_out.data() + m_lengthAt, &length, sizeof length);
                u32(crc32Of(m_out.data() + payloadAt, length));
            }

        private:
            std::vector<uint8_t>& m_out;
            size_t m_lengthAt = 0;
        };

        // Into an open file, so that a recording is never held twice: small fields gather in a buffer, large
        // blocks (pixels) go from the caller's memory straight to the file, the CRC-32 runs along with the
        // writes and a payload's length is written over its placeholder once known. The CRC-32 is libdeflate's
        // (carry-less multiplication; zlib's table-driven one costs about as much as the write itself), taken
        // piece by piece just before each piece is written, so that write() copies it from the cache.
        // WriteFailure when a write fails; the caller removes the file.
        class FileWriter final : public Writer
        {
        public:
            explicit FileWriter(int fd) : m_fd(fd), m_buffer(new uint8_t[kBufferSize]) {}

            void bytes(const void* data, size_t count) override
            {
                const auto* p = static_cast<const uint8_t*>(data);
                if (count >= kDirectSize)
                {
                    flush();
                    writeOut(p, count, m_inPayload ? count : 0);
                    return;
                }
                if (count > kBufferSize - m_used)
                    flush();
                std::memcpy(m_buffer.get() + m_used, p, count);
                m_used += count;
            }
            void beginPayload() override
            {
                m_lengthAt = m_written + m_used;
                u64(0);
                m_inPayload = true;
                m_crc = 0;
                m_crcFrom = m_used;
            }
            void endPayload() override
            {
                m_crc = libdeflate_crc32(m_crc, m_buffer.get() + m_crcFrom, m_used - m_crcFrom);
                m_inPayload = false;
                const uint64_t length = m_written + m_used - (m_lengthAt + sizeof(uint64_t));
                if (m_lengthAt >= m_written)
                    std::memcpy(m_buffer.get() + (m_lengthAt - m_written), &length, sizeof length);
                else
                    writeAt(m_lengthAt, &length, sizeof length);
                u32(m_crc);
            }
            // Writes what the buffer still holds.
            void flush()
            {
                if (m_used == 0)
                    return;
                writeOut(m_buffer.get(), m_used, m_inPayload ? m_used - m_crcFrom : 0);
                m_used = 0;
                m_crcFrom = 0;
            }

        private:
            // The buffer; a payload's length lies wholly in it or wholly in the file, as the buffer is flushed
            // whole and only between fields.
            static constexpr size_t kBufferSize = size_t{1} << 20;
            // Blocks this large are not copied into the buffer.
            static constexpr size_t kDirectSize = kBufferSize / 4;
            // Checksummed and written in pieces that fit the core's own cache: checksumming a whole 8 MB frame
            // and then writing it measured at 0.2 to 0.35 of write()'s throughput, 1 MiB pieces at 0.6 to 1.
            static constexpr size_t kPieceSize = size_t{1} << 20;

            // Writes `count` bytes; the last `checksummed` of them are payload and go into the CRC-32.
            void writeOut(const uint8_t* data, size_t count, size_t checksummed)
            {
                const size_t payloadFrom = count - checksummed;
                for (size_t done = 0; done < count;)
                {
                    const size_t n = std::min(kPieceSize, count - done);
                    const size_t from = std::max(done, payloadFrom);
                    if (from < done + n)
                        m_crc = libdeflate_crc32(m_crc, data + from, done + n - from);
                    writeAll(data + done, n);
                    done += n;
                }
                m_written += count;
            }
            void writeAll(const uint8_t* data, size_t count)
            {
                while (count > 0)
                {
                    const ssize_t n = ::write(m_fd, data, count);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        throw WriteFailure{n < 0 ? errno : EIO};
                    data += n;
                    count -= static_cast<size_t>(n);
                }
            }
            void writeAt(uint64_t offset, const void* data, size_t count)
            {
                const auto* p = static_cast<const uint8_t*>(data);
                while (count > 0)
                {
                    const ssize_t n = ::pwrite(m_fd, p, count, static_cast<off_t>(offset));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        throw WriteFailure{n < 0 ? errno : EIO};
                    p += n;
                    offset += static_cast<uint64_t>(n);
                    count -= static_cast<size_t>(n);
                }
            }

            const int m_fd;
            std::unique_ptr<uint8_t[]> m_buffer;
            size_t m_used = 0;       // bytes in the buffer
            uint64_t m_written = 0;  // bytes in the file
            bool m_inPayload = false;
            uint32_t m_crc = 0;      // of the payload up to the buffer's byte m_crcFrom
            size_t m_crcFrom = 0;
            uint64_t m_lengthAt = 0; // file offset of the current payload's length
        };

        void writeHead(Writer& w, const Data& item)
        {
            w.string(item.name(), "the name");
            w.mat4(item.matrix());
        }

        struct WriteContext
        {
            uint32_t version = kVersion1;
            bool compress = false;
            bool inProgress = false;
            std::unique_ptr<Ffv1Encoder> encoder;
        };

        const Properties& defaultSetProperties()
        {
            static const Properties properties = *SharedImageSet().properties();
            return properties;
        }

        std::string liveRecordingPath(const SharedImageSet& set)
        {
            std::string path;
            set.properties()->param("liveRecordingPath", path);
            return path;
        }

        // A live-exported set whose older frames were windowed out of memory (they share the first frame's
        // pixels): its frames exist only in the live image file, so the set is stored as a link to it.
        bool isLinked(const SharedImageSet& set)
        {
            if (set.size() < 2 || liveRecordingPath(set).empty())
                return false;
            const MemImage* first = set.images()[0]->mem();
            if (!first)
                return false;
            for (int i = 1; i < set.size(); ++i)
                if (set.images()[static_cast<size_t>(i)]->mem() == first)
                    return true;
            return false;
        }

        // A set of a recording still being written, as a save of its state in progress holds it: no images yet,
        // its frames are those its live image file holds.
        bool isOpenLink(const SharedImageSet& set, const WriteContext& context)
        {
            return context.inProgress && set.size() == 0 && !liveRecordingPath(set).empty();
        }

        // Whether the item holds anything only version 2 can store.
        bool needsVersion2(const Data& item, bool compress)
        {
            const auto* set = dynamic_cast<const SharedImageSet*>(&item);
            if (!set)
                return false;
            if (*set->properties() != defaultSetProperties() || !set->components().empty())
                return true;
            const ElementwiseDataComponentList& elements = set->elementwiseComponents();
            for (size_t i = 0; i < elements.size(); ++i)
                if (!elements[i].empty())
                    return true;
            if (const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(set))
                if (tracked->numTracking() > 0 || tracked->useTimestamps())
                    return true;
            if (compress)
                for (const auto& image : set->images())
                    if (Ffv1Encoder::takes(image->descriptor()))
                        return true;
            return false;
        }

        void writeComponents(Writer& w, const DataComponentList& list)
        {
            const std::vector<DataComponentBase*> components = list.components();
            w.count(components.size(), "a component list");
            for (const DataComponentBase* component : components)
            {
                Properties record(component->id());
                component->configuration(&record);
                w.string(component->id(), "a component id");
                w.string(record.toText(), "the record of component " + component->id());
            }
        }

        void writeTrackingSequence(Writer& w, const TrackingSequence& sequence);

        void writeImageSet(Writer& w, const SharedImageSet& set, WriteContext& context)
        {
            const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(&set);
            const bool version2 = context.version >= kVersion2;
            const bool open = version2 && isOpenLink(set, context);
            const bool linked = open || (version2 && isLinked(set));
            writeHead(w, set);
            if (!isKnownModality(set.modality()))
                throw SaveFailure{"its modality " + std::to_string(set.modality()) + " is not one the format knows"};
            w.i32(set.modality());
            // The frames of an open set come with the timestamps their live image file holds.
            w.u32((set.hasTimestamps() || open ? kFlagTimestamps : 0u) | (linked ? kFlagLinked : 0u) |
                  (open ? kFlagOpen : 0u) |
                  (version2 && tracked && tracked->useTimestamps() ? kFlagUseTimestamps : 0u));
            w.count(static_cast<size_t>(set.size()), "the set");
            if (linked)
            {
                w.string(liveRecordingPath(set), "the live recording path");
                for (int i = 0; i < set.size(); ++i)
                {
                    const SharedImage& image = *set.images()[static_cast<size_t>(i)];
                    if (!isKnownModality(image.modality()))
                        throw SaveFailure{"image " + std::to_string(i) + " has a modality the format does not know"};
                    w.f64(set.timestamps()[static_cast<size_t>(i)]);
                    w.i32(image.modality());
                }
            }
            for (int i = 0; i < set.size() && !linked; ++i)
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
                if (!version2)
                {
                    w.bytes(mem->rawPointer(), mem->storageSize());
                    continue;
                }
                if (context.compress && Ffv1Encoder::takes(d))
                {
                    try
                    {
                        if (!context.encoder || !context.encoder->fits(d.width, d.height, d.channels))
                            context.encoder = std::make_unique<Ffv1Encoder>(d.width, d.height, d.channels);
                        const std::vector<uint8_t> packet =
                            context.encoder->encode(static_cast<const uint8_t*>(mem->rawPointer()));
                        w.u8(kEncodingFfv1);
                        w.u64(packet.size());
                        w.bytes(packet.data(), packet.size());
                    }
                    catch (const std::runtime_error& error)
                    {
                        throw SaveFailure{which + " cannot be compressed: " + error.what()};
                    }
                    continue;
                }
                w.u8(kEncodingRaw);
                w.u64(mem->storageSize());
                w.bytes(mem->rawPointer(), mem->storageSize());
            }
            if (!version2)
                return;
            w.string(set.properties()->toText(), "the properties");
            writeComponents(w, set.components());
            const ElementwiseDataComponentList& elements = set.elementwiseComponents();
            const size_t lists = std::min(elements.size(), static_cast<size_t>(set.size()));
            w.count(lists, "the image component lists");
            for (size_t i = 0; i < lists; ++i)
                writeComponents(w, elements[i]);
            if (tracked)
            {
                w.count(static_cast<size_t>(tracked->numTracking()), "the tracking of the set");
                for (int i = 0; i < tracked->numTracking(); ++i)
                    writeTrackingSequence(w, *tracked->tracking(i));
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
        void writeItem(Writer& w, const Data& item, WriteContext& context)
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
            w.beginPayload();
            switch (kind)
            {
            case ItemKind::ImageSet:
            case ItemKind::TrackedImageSet:
                writeImageSet(w, static_cast<const SharedImageSet&>(item), context);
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
            w.endPayload();
        }

        // Serializes the list; SaveFailure names the item that could not be written.
        void serialize(const DataList& data, Writer& w, bool compress, bool inProgress)
        {
            WriteContext context;
            context.compress = compress;
            context.inProgress = inProgress;
            for (size_t i = 0; i < data.size(); ++i)
            {
                const auto* set = dynamic_cast<const SharedImageSet*>(data[i]);
                if (data[i] && (needsVersion2(*data[i], compress) || (set && isOpenLink(*set, context))))
                    context.version = kVersion2;
            }
            w.bytes(kMagic, sizeof kMagic);
            w.u32(context.version);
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
                    writeItem(w, *item, context);
                }
                catch (const SaveFailure& failure)
                {
                    throw SaveFailure{which + " ('" + item->name() + "') cannot be written: " + failure.message};
                }
            }
        }

        // Serializes the list into the file `path`, created or truncated; with `durable`, returns once its bytes
        // are on the disk. The file is removed when this throws: SaveFailure as serialize(), WriteFailure when
        // the file cannot be written.
        void serializeToFile(const DataList& data, const std::string& path, bool compress, bool inProgress,
                             bool durable)
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0)
                throw WriteFailure{errno};
            bool closed = false;
            Utils::ScopeGuard discard(
                [&]
                {
                    if (!closed)
                        ::close(fd);
                    std::error_code ignored;
                    std::filesystem::remove(path, ignored);
                });
            FileWriter w(fd);
            serialize(data, w, compress, inProgress);
            w.flush();
            if (durable && ::fsync(fd) != 0)
                throw WriteFailure{errno};
            closed = true;
            if (::close(fd) != 0)
                throw WriteFailure{errno};
            discard.dismiss();
        }

        // Makes a rename in `directory` durable. False with errno when the folder cannot be synced.
        bool syncDirectory(const std::filesystem::path& directory)
        {
            const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return false;
            const bool synced = ::fsync(fd) == 0;
            const int error = errno;
            ::close(fd);
            errno = error;
            return synced;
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

            // The `length` bytes of a section's payload, followed by their CRC-32, as a reader of their own; a
            // stored CRC that does not match fails at its offset.
            Reader checkedPayload(uint64_t length, const std::string& which)
            {
                const uint64_t payloadAt = offset();
                const uint8_t* payload = take(static_cast<size_t>(length), "the payload of " + which);
                const uint64_t crcAt = offset();
                const uint32_t stored = u32("the CRC-32 of " + which);
                const uint32_t computed = crc32Of(payload, static_cast<size_t>(length));
                if (stored != computed)
                    fail(LoadError::CrcMismatch, crcAt,
                         which + " stores " + hex32(stored) + ", its payload of " + byteCount(length) + " gives " +
                             hex32(computed));
                return Reader(payload, static_cast<size_t>(length), payloadAt);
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

        // What one parse shares between its items.
        struct ReadContext
        {
            uint32_t version = kVersion1;
            // Where links to live image files are looked for besides their own path; empty for byte input.
            std::filesystem::path directory;
            // Ids of components no creator is registered for, with how often each was skipped.
            std::map<std::string, int> unknownComponents;
            // One line per live image file whose frames could not all be read.
            std::vector<std::string> incomplete;
        };

        std::shared_ptr<SharedImage> readImage(Reader& r, int index, double& timestamp, const ReadContext& context)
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
            uint64_t bytes = 0;
            if (__builtin_mul_overflow(elements, storedElementSize(d.pixelType), &bytes))
                r.fail(LoadError::SizeExceedsInput, sizesAt, "the elements of " + which + ": more than 2^64 needed");
            if (context.version >= kVersion2)
            {
                const uint64_t encodingAt = r.offset();
                const uint8_t encoding = r.u8("the encoding of " + which);
                const uint64_t count = r.u64("the byte count of " + which);
                if (encoding > kEncodingFfv1)
                    r.fail(LoadError::InvalidValue, encodingAt,
                           "the encoding of " + which + " is " + std::to_string(encoding) + ", not 0 or 1");
                r.requireBytes(count, 1, encodingAt, "the elements of " + which);
                if (encoding == kEncodingFfv1)
                {
                    // A compressed image may shrink a lot, but not without bound: a few bytes must not make the
                    // decoder allocate gigabytes.
                    if (bytes > count * 4096 + (uint64_t{1} << 24))
                        r.fail(LoadError::SizeExceedsInput, encodingAt,
                               "the FFV1 elements of " + which + " are too few for its size");
                    const uint8_t* packet = r.take(static_cast<size_t>(count), "the elements of " + which);
                    std::shared_ptr<MemImage> mem = decodeFfv1(packet, static_cast<size_t>(count), d);
                    if (!mem)
                        r.fail(LoadError::InvalidValue, encodingAt,
                               "the FFV1 elements of " + which + " do not decode to its descriptor");
                    auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
                    image->setModality(static_cast<Data::Modality>(modality));
                    return image;
                }
                if (count != bytes)
                    r.fail(LoadError::InvalidValue, encodingAt,
                           "the byte count of " + which + " is " + std::to_string(count) + ", its descriptor needs " +
                               std::to_string(bytes));
            }
            r.requireBytes(bytes, 1, sizesAt, "the elements of " + which);

            std::shared_ptr<MemImage> mem = MemImage::create(d);
            if (!mem || mem->storageSize() != bytes)
                r.fail(LoadError::InvalidValue, typeAt, "no image can be made of the descriptor of " + which);
            std::memcpy(mem->rawPointer(), r.take(static_cast<size_t>(bytes), "the elements of " + which),
                        static_cast<size_t>(bytes));
            auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
            image->setModality(static_cast<Data::Modality>(modality));
            return image;
        }

        void readComponents(Reader& r, DataComponentList& list, ReadContext& context)
        {
            const uint64_t countAt = r.offset();
            const uint32_t count = r.count("a component count");
            // The smallest component is two empty strings.
            r.requireBytes(count, 8, countAt, "the components");
            for (uint32_t i = 0; i < count; ++i)
            {
                const std::string id = r.string("a component id");
                const uint64_t recordAt = r.offset();
                const std::string text = r.string("the record of component " + id);
                std::optional<Properties> record = Properties::fromText(text);
                if (!record)
                    r.fail(LoadError::InvalidValue, recordAt, "the record of component " + id + " cannot be read");
                std::unique_ptr<DataComponentBase> component;
                try
                {
                    component = DataComponentFactory::get().create(id);
                    if (component)
                        component->configure(&*record);
                }
                catch (const std::exception& error)
                {
                    r.fail(LoadError::InvalidValue, recordAt,
                           "component " + id + " cannot be made of its record: " + error.what());
                }
                if (component)
                    list.add(std::move(component));
                else
                    ++context.unknownComponents[id];
            }
        }

        void readTrackingSequence(Reader& r, TrackingSequence& sequence);

        // ---------------------------------------------------------------- live image files (.bin)

        constexpr uint8_t kBinMagic[8] = {0x89, 'V', 'L', 'B', '\r', '\n', 0x1A, '\n'};
        constexpr uint32_t kBinVersion = 1;
        constexpr uint32_t kBinHeader = 16, kBinFrame = 17, kBinClosing = 18;
        // A frame section's payload: index, timestamp, descriptor, encoding and pixel byte count.
        constexpr uint64_t kBinFramePayload = 4 + 8 + 61 + 1 + 8;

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

        // What a live image file holds, as far as it could be read.
        struct BinContent
        {
            std::unique_ptr<SharedImageSet> set;
            std::vector<uint32_t> indices;   // each image's frame index in the file, rising
            std::optional<uint32_t> written; // the frame count of the closing section, when it was read
            bool unfinished = false;         // the file ends before its closing section
            std::string damage;              // the first damaged section, where and why; empty when none
            bool framesLost = false;         // a damaged section was a frame (not the closing section)
            bool trailing = false;           // bytes follow the closing section
        };

        // A section of a live image file whose CRC-32 matched: its kind and a cursor over its payload.
        struct BinSection
        {
            uint32_t kind;
            Reader payload;
        };

        // Reads the section at the cursor. Nothing when it runs past the end of the file; LoadFailure when it is
        // damaged.
        std::optional<BinSection> readBinSection(Reader& file, const std::string& which)
        {
            if (file.remaining() < 12)
                return std::nullopt;
            const uint64_t kindAt = file.offset();
            const uint32_t kind = file.u32("the kind of " + which);
            if (kind < kBinHeader || kind > kBinClosing)
                file.fail(LoadError::UnknownKind, kindAt, "the kind of " + which + " is " + std::to_string(kind));
            const uint64_t length = file.u64("the payload length of " + which);
            if (length > file.remaining() || file.remaining() - length < 4)
                return std::nullopt;
            return BinSection{kind, file.checkedPayload(length, which)};
        }

        // Where reading goes on after a damaged section: the first offset from `from` at which an intact frame
        // section with an index above `after` begins. A frame section's length is fixed, so together with the
        // CRC-32 a match by chance inside pixels is practically excluded, and each offset costs at most one CRC
        // of a few bytes. A closing section is not looked for: its length is free, and checking every offset that
        // could start one would take time quadratic in the file's size.
        std::optional<size_t> findBinFrame(ByteBufferView input, size_t from, uint32_t after)
        {
            const uint8_t* bytes = input.data();
            constexpr size_t kSectionSize = 12 + kBinFramePayload + 4;
            for (size_t at = from; at < input.size() && input.size() - at >= kSectionSize; ++at)
            {
                uint32_t kind = 0, index = 0, stored = 0;
                uint64_t length = 0;
                std::memcpy(&kind, bytes + at, 4);
                std::memcpy(&length, bytes + at + 4, 8);
                std::memcpy(&index, bytes + at + 12, 4);
                if (kind != kBinFrame || length != kBinFramePayload || index <= after)
                    continue;
                std::memcpy(&stored, bytes + at + 12 + kBinFramePayload, 4);
                if (stored == crc32Of(bytes + at + 12, kBinFramePayload))
                    return at;
            }
            return std::nullopt;
        }

        // Whether the next section begins at `end`, where the pixels of frame `index` end: the file ends there
        // (or inside the head of the next section), or the section of frame index + 1 or the closing section
        // (counting index + 1 frames) begins there. A section damaged where it lies (a flipped bit) still shows
        // where it begins: an intact payload with the next index, or a damaged one under the kind and length of a
        // frame section. Pixels that lost or gained bytes put `end` among bytes of another section or of none
        // (after a deletion of whole frames: onto the intact section of a later frame); such pixels may hold bytes
        // of other sections.
        bool nextSectionBeginsAt(ByteBufferView input, uint64_t end, uint32_t index)
        {
            const uint64_t next = uint64_t{index} + 1;
            // The first 16 bytes of either section that may follow: kind, payload length, frame index or count.
            constexpr size_t kHead = 16;
            uint8_t frameHead[kHead], closingHead[kHead];
            const uint64_t closingLength = 4 + 8 * next;
            const auto head = [next](uint8_t* out, uint32_t kind, uint64_t length) {
                const uint32_t first = static_cast<uint32_t>(next);
                std::memcpy(out, &kind, 4);
                std::memcpy(out + 4, &length, 8);
                std::memcpy(out + 12, &first, 4);
            };
            head(frameHead, kBinFrame, kBinFramePayload);
            head(closingHead, kBinClosing, closingLength);

            const uint8_t* at = input.data() + end;
            const size_t left = input.size() - static_cast<size_t>(end);
            if (left < kHead) // cut off there: what is left must be the start of a section
                return std::memcmp(at, frameHead, left) == 0 || std::memcmp(at, closingHead, left) == 0;
            uint32_t kind = 0, first = 0;
            uint64_t length = 0;
            std::memcpy(&kind, at, 4);
            std::memcpy(&length, at + 4, 8);
            std::memcpy(&first, at + 12, 4);
            constexpr size_t kFrameSection = 12 + kBinFramePayload + 4;
            uint32_t stored = 0;
            if (left >= kFrameSection)
                std::memcpy(&stored, at + 12 + kBinFramePayload, 4);
            if (left >= kFrameSection && stored == crc32Of(at + 12, kBinFramePayload))
                return first == next; // an intact frame section, whatever its kind and length read
            if (kind == kBinFrame && length == kBinFramePayload)
                return left >= kFrameSection || first == next; // damaged in place, or cut off inside
            // The closing section: its length and its count both follow from the frames written, so two of its
            // three head fields agreeing show it in place.
            return (kind == kBinClosing) + (length == closingLength) + (first == next) >= 2;
        }

        // Reads a frame section's payload and its pixels into `content`; its index must be `due`, or at least
        // that after a damaged section. `end` receives where the next section begins as soon as the pixels'
        // extent is known and the next section is seen to begin there. False when the pixels run past the end of
        // the file.
        bool readBinFrame(ByteBufferView input, Reader& file, Reader& r, uint32_t due, bool exact,
                          BinContent& content, uint64_t& end)
        {
            const uint64_t indexAt = r.offset();
            const uint32_t index = r.u32("the frame index");
            if (exact ? index != due : index < due)
                r.fail(LoadError::InvalidValue, indexAt,
                       "the frame index is " + std::to_string(index) + ", frame " + std::to_string(due) + " was due");
            const double t = r.f64("the timestamp");
            const ImageDescriptor d = readBinDescriptor(r, "the frame");
            const uint64_t encodingAt = r.offset();
            const uint8_t encoding = r.u8("the encoding");
            const uint64_t count = r.u64("the pixel byte count");
            r.expectEnd("the frame section");
            if (count > file.remaining())
                return false;
            // Pixels whose end no section follows lost or gained bytes: where they and the sections after them
            // begin is unknown, so reading goes on at the next intact frame section, not at their end.
            if (!nextSectionBeginsAt(input, file.offset() + count, index))
                r.fail(LoadError::Truncated, file.offset() + count,
                       "no section begins where its " + byteCount(count) + " of pixels end");
            end = file.offset() + count;
            if (encoding > 1)
                r.fail(LoadError::InvalidValue, encodingAt, "the encoding is " + std::to_string(encoding));
            uint64_t expected = 0;
            if (encoding == 0 && (__builtin_mul_overflow(d.numElements(), storedElementSize(d.pixelType), &expected) ||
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
            content.set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
            content.set->setTimestamp(t, content.set->size() - 1);
            content.indices.push_back(index);
            return true;
        }

        // The closing section: the frame count and every frame's timestamp. Frames lost to damage were written
        // all the same, so after damage the count may exceed the frames read.
        void readBinClosing(Reader& r, uint32_t due, bool damaged, BinContent& content)
        {
            const uint64_t countAt = r.offset();
            const uint32_t n = r.u32("the frame count");
            if (damaged ? n < due : n != due)
                r.fail(LoadError::InvalidValue, countAt,
                       "the closing section counts " + std::to_string(n) + " frames, the file holds " +
                           std::to_string(due));
            r.requireBytes(n, 8, countAt, "the timestamps");
            std::vector<double> timestamps(n);
            for (double& t : timestamps)
                t = r.f64("a timestamp");
            r.expectEnd("the timestamps");
            for (size_t k = 0; k < content.indices.size(); ++k)
                content.set->setTimestamp(timestamps[content.indices[k]], static_cast<int>(k));
            content.written = n;
        }

        // Reads a live image file. A wrong magic, version or header section rejects it (LoadFailure); a damaged
        // frame costs that frame only: reading goes on at the next intact frame, and the first damage is
        // described in `damage`. A file that ends early gives its complete frames.
        BinContent readBin(ByteBufferView input)
        {
            Reader file(input.data(), input.size(), 0);
            for (size_t i = 0; i < std::min(input.size(), sizeof kBinMagic); ++i)
                if (input.data()[i] != kBinMagic[i])
                    file.fail(LoadError::BadMagic, i, "the input does not start with the live image file magic");
            file.take(sizeof kBinMagic, "the magic");
            const uint32_t version = file.u32("the version");
            if (version != kBinVersion)
                file.fail(LoadError::UnknownVersion, 8, "the version is " + std::to_string(version) + ", not 1");

            BinContent content;
            content.set = std::make_unique<SharedImageSet>();
            const uint64_t headerAt = file.offset();
            std::optional<BinSection> header = readBinSection(file, "the header section");
            if (!header)
                file.fail(LoadError::Truncated, headerAt, "the file ends inside its header section");
            if (header->kind != kBinHeader)
                file.fail(LoadError::InvalidValue, headerAt, "the first section is not the header section");
            Reader& r = header->payload;
            content.set->setName(r.string("the name"));
            const std::string properties = r.string("the properties");
            readBinDescriptor(r, "the header");
            if (!properties.empty())
            {
                auto record = PropertiesIO::loadFromString(properties, 1);
                if (!record)
                    r.fail(LoadError::InvalidValue, headerAt, "the properties cannot be read");
                *content.set->properties() = *record;
            }

            uint32_t due = 0;     // the index the next frame has
            bool resumed = false; // the next section follows a damaged one
            bool closed = false;
            size_t damagedSections = 0, keptAfterDamage = 0;
            while (file.remaining() > 0 && !closed)
            {
                const uint64_t at = file.offset();
                const std::string which = "the section of frame " + std::to_string(due);
                uint64_t end = 0;
                std::optional<LoadFailure> failure;
                try
                {
                    std::optional<BinSection> section = readBinSection(file, which);
                    if (section && section->kind == kBinHeader)
                        file.fail(LoadError::InvalidValue, at, "a second header section");
                    if (section && section->kind == kBinClosing)
                    {
                        readBinClosing(section->payload, due, damagedSections > 0, content);
                        closed = true;
                        continue;
                    }
                    if (section && readBinFrame(input, file, section->payload, due, !resumed, content, end))
                    {
                        due = content.indices.back() + 1;
                        resumed = false;
                        keptAfterDamage += damagedSections > 0 ? 1 : 0;
                        continue;
                    }
                }
                catch (const LoadFailure& caught)
                {
                    failure = caught;
                }
                // The section is damaged, or it runs past the end of the file. Frames after it, if any, start at
                // the end of its pixels when their count was intact, otherwise at the next intact frame section.
                const std::optional<size_t> next = end > 0 && failure
                                                       ? std::optional<size_t>(static_cast<size_t>(end))
                                                       : findBinFrame(input, static_cast<size_t>(at) + 1, due);
                if (!failure && !next)
                    break; // cut off here: the file is unfinished
                if (!failure)
                    failure = LoadFailure{LoadError::Truncated, at, "its section runs past the end of the file"};
                uint32_t kind = 0;
                std::memcpy(&kind, input.data() + at, std::min<size_t>(4, input.size() - at));
                content.framesLost = content.framesLost || kind != kBinClosing;
                if (damagedSections++ == 0)
                {
                    content.damage =
                        (kind == kBinClosing ? std::string("the closing section") : "frame " + std::to_string(due)) +
                        " is damaged at offset " + std::to_string(at) + " (" +
                        std::string(VeltranoFile::reasonText(failure->reason)) + " at offset " +
                        std::to_string(failure->offset) + ": " + failure->detail + ")";
                }
                if (!next)
                    break;
                file = Reader(input.data() + *next, input.size() - *next, *next);
                // The damaged section held frame `due`; the next one found has a higher index.
                ++due;
                resumed = true;
            }
            content.unfinished = !closed;
            if (damagedSections > 1)
                content.damage += "; " + std::to_string(damagedSections - 1) + " more damaged section" +
                                  (damagedSections == 2 ? " was" : "s were") + " skipped";
            if (keptAfterDamage > 0)
                content.damage += "; the " + std::to_string(keptAfterDamage) + " intact frame" +
                                  (keptAfterDamage == 1 ? "" : "s") + " after it were kept";
            // Bytes after the closing section (a file written twice over, a copy appended to) are damage after
            // the frames, not in them: every frame before them stays.
            if (closed && file.remaining() > 0)
            {
                content.trailing = true;
                const std::string after = byteCount(file.remaining()) + " after the closing section at offset " +
                                          std::to_string(file.offset());
                content.damage = content.damage.empty() ? after : content.damage + "; " + after;
            }
            return content;
        }

        // What a warning about a live image file says after its name, or nothing when all is well: what is wrong
        // and how many of the `expected` frames (of the complete frames, when unknown) were read.
        std::string binProblem(const BinContent& content, size_t used, std::optional<size_t> expected)
        {
            const std::string of = expected ? " of its " + std::to_string(*expected) + " frames" : " frames";
            if (!content.damage.empty())
                return "is damaged; read " + std::to_string(used) + of + ": " + content.damage;
            if (content.unfinished && expected && used < *expected)
                return "is unfinished; read " + std::to_string(used) + of;
            if (content.unfinished && !expected)
                return "is unfinished; read its " + std::to_string(used) + " complete frames";
            if (expected && used < *expected)
                return "is short; read " + std::to_string(used) + of;
            return {};
        }

        std::vector<uint8_t> readWholeFile(const std::filesystem::path& path, std::string& problem)
        {
            std::ifstream file(path, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (!file.good() && !file.eof())
                problem = "cannot be read";
            return bytes;
        }

        // " of 'NAME'" for a set that has a name.
        std::string ofSet(const SharedImageSet& set)
        {
            return set.name().empty() ? std::string() : " of '" + set.name() + "'";
        }

        // The frames of a linked set come from its live image file, looked for at its stored path, then at that
        // path below the data file's folder, then under its name beside the data file (a recording moved with
        // its live image files). A file that is missing, damaged, unfinished or short gives the frames it holds,
        // with one warning: the rest of the data file is still good. Frame i of the file is image i of the set.
        // An open link (a recording cut off before it was saved) takes every frame the file holds: those past the
        // stored ones with the file's timestamps and the set's modality; it always warns, so that the load does
        // not pass for a whole recording.
        void resolveLink(SharedImageSet& set, const std::string& path, const std::vector<double>& timestamps,
                         const std::vector<int32_t>& modalities, bool hasTimestamps, bool open, ReadContext& context)
        {
            namespace fs = std::filesystem;
            const fs::path stored(path);
            std::vector<fs::path> candidates{stored};
            auto consider = [&](const fs::path& p)
            {
                if (std::find(candidates.begin(), candidates.end(), p) == candidates.end())
                    candidates.push_back(p);
            };
            if (!context.directory.empty())
            {
                if (stored.is_relative())
                    consider(context.directory / stored);
                if (stored.has_filename())
                    consider(context.directory / stored.filename());
            }
            std::error_code ec;
            const auto found = std::find_if(candidates.begin(), candidates.end(),
                                            [&](const fs::path& p) { return fs::is_regular_file(p, ec); });
            const size_t expected = timestamps.size();
            std::string problem;
            BinContent content;
            if (found == candidates.end())
            {
                problem = "cannot be found";
                for (size_t i = 1; i < candidates.size(); ++i)
                    problem += (i == 1 ? ", nor '" : "' or '") + candidates[i].string() +
                               (i + 1 == candidates.size() ? "'" : "");
            }
            else
            {
                if (found != candidates.begin())
                    VELTRANO_LOG(2, kCategory,
                                 "The live image file '" << path << "'" << ofSet(set)
                                                         << " is not at its stored path; its frames are read from '"
                                                         << found->string() << "'.");
                const std::vector<uint8_t> bytes = readWholeFile(*found, problem);
                if (problem.empty())
                    try
                    {
                        content = readBin(ByteBufferView(bytes.data(), bytes.size()));
                    }
                    catch (const LoadFailure& failure)
                    {
                        problem = "cannot be read as a live image file (" +
                                  std::string(VeltranoFile::reasonText(failure.reason)) + " at offset " +
                                  std::to_string(failure.offset) + ": " + failure.detail + ")";
                    }
            }
            size_t used = 0;
            for (size_t k = 0; k < content.indices.size() && (open || content.indices[k] < expected); ++k, ++used)
            {
                const size_t frame = content.indices[k];
                const bool stored = frame < expected;
                std::shared_ptr<SharedImage> image = content.set->images()[k];
                image->setModality(stored ? static_cast<Data::Modality>(modalities[frame]) : set.modality());
                set.add(image);
                if (hasTimestamps)
                    set.setTimestamp(stored ? timestamps[frame] : content.set->timestamps()[k], static_cast<int>(used));
            }
            const std::string file = found == candidates.end() ? path : found->string();
            if (open)
            {
                std::string state = problem.empty() ? binProblem(content, used, std::nullopt)
                                                    : problem + "; read " + std::to_string(used) + " frames";
                if (state.empty())
                    state = "is complete; read its " + std::to_string(used) + " frames";
                const std::string line = "The recording" + ofSet(set) +
                                         " was cut off before it was saved: its live image file '" + file + "' " +
                                         state;
                VELTRANO_LOG(3, kCategory, line << ".");
                context.incomplete.push_back(line);
                return;
            }
            problem = problem.empty() ? binProblem(content, used, expected)
                                      : problem + "; read " + std::to_string(used) + " of its " +
                                            std::to_string(expected) + " frames";
            if (problem.empty())
                return;
            const std::string line = "The live image file '" + file + "'" + ofSet(set) + " " + problem;
            VELTRANO_LOG(3, kCategory, line << ".");
            if (used < expected || content.trailing)
                context.incomplete.push_back(line);
        }

        void readImageSet(Reader& r, SharedImageSet& set, ReadContext& context)
        {
            auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&set);
            const bool version2 = context.version >= kVersion2;
            readHead(r, set);
            set.setModality(static_cast<Data::Modality>(readModality(r, "the modality of the set")));
            const uint64_t flagsAt = r.offset();
            const uint32_t flags = r.u32("the flags of the set");
            const uint32_t known = kFlagTimestamps | (version2 ? kFlagLinked : 0u) |
                                   (version2 && (flags & kFlagLinked) ? kFlagOpen : 0u) |
                                   (version2 && tracked ? kFlagUseTimestamps : 0u);
            if (flags & ~known)
                r.fail(LoadError::InvalidValue, flagsAt, "the flags of the set hold undefined bits " + hex32(flags));
            const bool hasTimestamps = flags & kFlagTimestamps;
            const uint64_t countAt = r.offset();
            const uint32_t count = r.count("the image count");
            std::string linkPath;
            std::vector<double> linkTimestamps;
            std::vector<int32_t> linkModalities;
            if (flags & kFlagLinked)
            {
                linkPath = r.string("the live recording path");
                r.requireBytes(count, kLinkedImageSize, countAt, "the linked images");
                linkTimestamps.reserve(count);
                linkModalities.reserve(count);
                for (uint32_t i = 0; i < count; ++i)
                {
                    linkTimestamps.push_back(r.f64("the timestamp of a linked image"));
                    linkModalities.push_back(readModality(r, "the modality of a linked image"));
                }
            }
            else
            {
                // The smallest image is its fixed part and one byte of elements.
                r.requireBytes(count, kImageHeaderSize + (version2 ? kImageEncodingSize : 0) + 1, countAt,
                               "the images");
                for (uint32_t i = 0; i < count; ++i)
                {
                    double timestamp = 0.0;
                    set.add(readImage(r, static_cast<int>(i), timestamp, context));
                    if (hasTimestamps)
                        set.setTimestamp(timestamp, static_cast<int>(i));
                }
            }
            if (!version2)
                return;
            const uint64_t propertiesAt = r.offset();
            const std::string properties = r.string("the properties");
            if (!properties.empty())
            {
                std::optional<Properties> record = Properties::fromText(properties);
                if (!record)
                    r.fail(LoadError::InvalidValue, propertiesAt, "the properties cannot be read");
                *set.properties() = std::move(*record);
            }
            readComponents(r, set.components(), context);
            const uint64_t listsAt = r.offset();
            const uint32_t lists = r.count("the image component list count");
            if (lists > count)
                r.fail(LoadError::InvalidValue, listsAt,
                       "the set has " + std::to_string(lists) + " image component lists for " +
                           std::to_string(count) + " images");
            r.requireBytes(lists, 4, listsAt, "the image component lists");
            for (uint32_t i = 0; i < lists; ++i)
                readComponents(r, set.components(static_cast<int>(i)), context);
            if (tracked)
            {
                const uint64_t trackingAt = r.offset();
                const uint32_t sequences = r.count("the tracking count");
                // The smallest sequence: its head, three empty strings, the calibration and the sample count.
                r.requireBytes(sequences, 4 + 128 + 12 + 128 + 4, trackingAt, "the tracking of the set");
                for (uint32_t i = 0; i < sequences; ++i)
                {
                    auto sequence = std::make_unique<TrackingSequence>();
                    readTrackingSequence(r, *sequence);
                    tracked->addTracking(std::move(sequence));
                }
                tracked->setUseTimestamps(flags & kFlagUseTimestamps);
            }
            if (flags & kFlagLinked)
            {
                r.expectEnd("the item's last field");
                resolveLink(set, linkPath, linkTimestamps, linkModalities, hasTimestamps, flags & kFlagOpen, context);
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

        std::unique_ptr<Data> readItem(ItemKind kind, Reader& r, ReadContext& context)
        {
            std::unique_ptr<Data> item;
            switch (kind)
            {
            case ItemKind::ImageSet:
            case ItemKind::TrackedImageSet:
            {
                auto set = kind == ItemKind::TrackedImageSet ? std::make_unique<TrackedSharedImageSet>()
                                                             : std::make_unique<SharedImageSet>();
                readImageSet(r, *set, context);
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

        // A live image file read on its own: one image set of the frames it holds.
        OwningDataList parseBin(ByteBufferView input, const std::string& source, ReadContext& context)
        {
            BinContent content = readBin(input);
            const size_t used = content.indices.size();
            const std::string problem =
                binProblem(content, used, content.written ? std::optional<size_t>(*content.written) : std::nullopt);
            if (!problem.empty())
            {
                const std::string line = "The live image file" + source + " " + problem;
                VELTRANO_LOG(3, kCategory, line << ".");
                if (content.framesLost || content.trailing)
                    context.incomplete.push_back(line);
            }
            OwningDataList items;
            items.add(std::move(content.set));
            return items;
        }

        OwningDataList parse(ByteBufferView input, int index, const std::string& source, ReadContext& context)
        {
            // The letter that tells the two magics apart; the rest of a live image file's magic is checked by its
            // own reader, so that damage there is named as such.
            if (input.size() > 3 && input.data()[3] == kBinMagic[3])
            {
                if (index > 0)
                    throw LoadFailure{LoadError::NoSuchItem, 0, "a live image file holds one item"};
                return parseBin(input, source, context);
            }
            Reader file(input.data(), input.size(), 0);

            // A short input whose bytes differ from the magic is not ours at all; one that matches is cut off.
            const size_t present = std::min(input.size(), sizeof kMagic);
            if (present > 0 && std::memcmp(input.data(), kMagic, present) != 0)
                file.fail(LoadError::BadMagic, 0, "the input does not start with the Veltrano file magic");
            file.take(sizeof kMagic, "the magic");
            context.version = file.u32("the version");
            if (context.version != kVersion1 && context.version != kVersion2)
                file.fail(LoadError::UnknownVersion, 8,
                          "the version is " + std::to_string(context.version) + ", this reader knows 1 and 2");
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
                Reader reader = file.checkedPayload(length, which);
                if (index >= 0 && static_cast<uint32_t>(index) != i)
                    continue;
                const uint64_t payloadAt = reader.offset();
                try
                {
                    items.add(readItem(static_cast<ItemKind>(kindValue), reader, context));
                }
                catch (const std::bad_alloc&)
                {
                    reader.fail(LoadError::OutOfMemory, payloadAt, "the item of " + which + " could not be allocated");
                }
            }
            // Bytes after the last section (a file written twice over, bytes appended to it) are damage after
            // every item, not in one: the items load, and the load is said to be incomplete.
            if (file.remaining() > 0)
            {
                const std::string line = "The Veltrano data" + source + " holds " + byteCount(file.remaining()) +
                                         " after its last section, at offset " + std::to_string(file.offset()) +
                                         "; its " + std::to_string(count) + " items before them were read";
                VELTRANO_LOG(3, kCategory, line << ".");
                context.incomplete.push_back(line);
            }
            if (index < -1 || (index >= 0 && static_cast<uint32_t>(index) >= count))
                file.fail(LoadError::NoSuchItem, countAt,
                          "item " + std::to_string(index) + " was asked for, the input holds " + std::to_string(count));
            if (!context.unknownComponents.empty())
            {
                std::ostringstream ids;
                int skipped = 0;
                for (const auto& [id, n] : context.unknownComponents)
                {
                    ids << (skipped ? ", " : "") << id;
                    skipped += n;
                }
                VELTRANO_LOG(3, kCategory,
                             "Skipped " << skipped << " data component" << (skipped == 1 ? "" : "s")
                                        << " of unknown kind while loading Veltrano data" << source << ": "
                                        << ids.str() << ".");
            }
            return items;
        }

        // `path`, when not empty, is the file the bytes were read from: the log names it, and links are looked for
        // relative to its folder.
        std::optional<OwningDataList> loadFrom(ByteBufferView bytes, int index, LoadError* error,
                                               std::vector<std::string>* incomplete, const std::string& path)
        {
            if (error)
                *error = LoadError::None;
            if (incomplete)
                incomplete->clear();
            const std::string source = path.empty() ? std::string() : " from '" + path + "'";
            ReadContext context;
            if (!path.empty())
            {
                context.directory = std::filesystem::path(path).parent_path();
                if (context.directory.empty())
                    context.directory = ".";
            }
            try
            {
                OwningDataList items = parse(bytes, index, source, context);
                if (incomplete)
                    *incomplete = std::move(context.incomplete);
                return items;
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
        m_error.clear();
        // Written beside the target and renamed over it, so a failed write never destroys an older file.
        const std::string temporary = m_path + ".part";
        auto fail = [this](std::string error, const std::string& where)
        {
            m_error = std::move(error);
            VELTRANO_LOG(4, kCategory, "Cannot save Veltrano data" << where << ": " << m_error << ".");
            return false;
        };
        try
        {
            if (m_bytes)
            {
                std::vector<uint8_t> out;
                MemoryWriter w(out);
                serialize(data, w, m_compress, m_inProgress);
                m_bytes->swap(out);
                return true;
            }
            serializeToFile(data, temporary, m_compress, m_inProgress, m_durable);
        }
        catch (const SaveFailure& failure)
        {
            return fail(failure.message, m_bytes ? std::string() : " to '" + m_path + "'");
        }
        catch (const WriteFailure& failure)
        {
            return fail("writing '" + temporary + "' failed: " + std::strerror(failure.code), " to '" + m_path + "'");
        }
        catch (const std::bad_alloc&)
        {
            return fail("out of memory", "");
        }

        std::error_code ec;
        std::filesystem::rename(temporary, m_path, ec);
        if (ec)
        {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return fail("renaming '" + temporary + "' failed: " + ec.message(), " to '" + m_path + "'");
        }
        // The file is complete under its name; only its folder entry may still be lost to a power failure.
        if (m_durable && !syncDirectory(std::filesystem::path(m_path).parent_path()))
            VELTRANO_LOG(3, kCategory,
                         "Saved '" << m_path << "', but its folder could not be synced: " << std::strerror(errno)
                                   << ".");
        return true;
    }

    std::optional<OwningDataList> VeltranoFile::load(int index, LoadError* error,
                                                     std::vector<std::string>* incomplete) const
    {
        if (error)
            *error = LoadError::None;
        if (m_bytes)
            return loadFrom(ByteBufferView(m_bytes->data(), m_bytes->size()), index, error, incomplete, "");

        const std::string source = " from '" + m_path + "'";
        auto refuse = [&](LoadError reason, const std::string& detail) -> std::optional<OwningDataList>
        {
            if (error)
                *error = reason;
            VELTRANO_LOG(4, kCategory,
                         "Cannot load Veltrano data" << source << ": " << reasonText(reason) << " (" << detail << ").");
            return std::nullopt;
        };
        std::ifstream file(m_path, std::ios::binary);
        std::error_code ec;
        const auto size = std::filesystem::file_size(m_path, ec);
        if (!file || ec)
            return refuse(LoadError::CannotRead, ec ? ec.message() : std::strerror(errno));
        std::vector<uint8_t> bytes;
        try
        {
            bytes.resize(static_cast<size_t>(size));
        }
        catch (const std::bad_alloc&)
        {
            return refuse(LoadError::OutOfMemory, "the file holds " + std::to_string(size) + " bytes");
        }
        file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (static_cast<uint64_t>(file.gcount()) != size)
            return refuse(LoadError::CannotRead,
                          "read " + std::to_string(file.gcount()) + " of " + std::to_string(size) + " bytes");
        return loadFrom(ByteBufferView(bytes.data(), bytes.size()), index, error, incomplete, m_path);
    }

    std::optional<OwningDataList> VeltranoFile::load(ByteBufferView bytes, int index, LoadError* error,
                                                     std::vector<std::string>* incomplete)
    {
        return loadFrom(bytes, index, error, incomplete, "");
    }

    std::optional<OwningDataList> VeltranoFile::load(ByteBufferView bytes, const std::string& path, int index,
                                                     LoadError* error, std::vector<std::string>* incomplete)
    {
        return loadFrom(bytes, index, error, incomplete, path);
    }
}
