// VeltranoFile: the writer of the native data format (docs/vlo-format.md) and the public entry points; the
// readers are VeltranoFileReader (data files) and VeltranoBinReader (live image files). The writer fills a vector
// or streams into a file; failures inside are thrown as small private exceptions and turned into the one log
// line of save(), so nothing escapes to the caller.
#include "Host/file/VeltranoFile.h"

#include "Host/config/Properties.h"
#include "Host/core/Log.h"
#include "Host/core/ScopeGuard.h"
#include "Host/data/DataComponentBase.h"
#include "Host/file/Ffv1Codec_p.h"
#include "Host/file/VeltranoFileReader_p.h"
#include "Host/file/VeltranoFormat_p.h"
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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <system_error>

namespace Veltrano
{
    using namespace VeltranoFormat;

    namespace
    {
        // ---------------------------------------------------------------- writing

        struct SaveFailure
        {
            // Tells what is wrong without naming the item. serialize() catches it and throws it
            // again with the item's index and name in front, so the functions below writeItem()
            // need no knowledge of their place in the list.
            std::string message;
        };

        // A call on the file failed; `code` is its errno.
        struct WriteFailure
        {
            // EIO when write() or pwrite() reported zero bytes, as errno then says nothing. save()
            // turns it into text with strerror().
            int code;
        };

        // Where the serialized bytes go. A section's length comes before its payload and its CRC-32 after it;
        // how the length gets filled in and the CRC-32 computed is the writer's business.
        class Writer
        {
        public:
            virtual ~Writer() = default;

            // Appends the bytes in call order. They are copied or written before the call returns,
            // and callers rely on that: the field helpers below pass the address of their own
            // parameter, and writeImageSet() passes a packet that is destroyed right after.
            virtual void bytes(const void* data, size_t count) = 0;
            // Writes a placeholder for the payload's length; the payload follows.
            virtual void beginPayload() = 0;
            // Fills in the length of the payload written since beginPayload() and appends its CRC-32.
            virtual void endPayload() = 0;

            void u8(uint8_t v) { bytes(&v, sizeof v); }
            // The scalar helpers append the value's bytes as they lie in memory, with no padding
            // or alignment between fields. On a little-endian machine u32(1) gives 01 00 00 00.
            void u32(uint32_t v) { bytes(&v, sizeof v); }
            void i32(int32_t v) { bytes(&v, sizeof v); }
            void u64(uint64_t v) { bytes(&v, sizeof v); }
            void f32(float v) { bytes(&v, sizeof v); }
            void f64(double v) { bytes(&v, sizeof v); }
            void count(size_t n, const std::string& what)
            {
                // Checked before the cast below, which would otherwise cut a larger size down
                // silently. The argument `what` becomes the start of the message, so it should
                // read as a subject, such as "the mesh".
                if (n > kMaxCount)
                    throw SaveFailure{what + " holds " + std::to_string(n) + " elements, more than the format's limit"};
                u32(static_cast<uint32_t>(n));
            }
            void string(const std::string& s, const std::string& what)
            {
                // The length goes first as a u32 and no terminator follows, so text with embedded
                // zero bytes is kept whole. An empty string is four zero bytes and nothing else.
                if (s.size() > std::numeric_limits<uint32_t>::max())
                    throw SaveFailure{what + " is longer than 4 GiB"};
                u32(static_cast<uint32_t>(s.size()));
                bytes(s.data(), s.size());
            }
            void mat4(const Eigen::Matrix4d& m)
            {
                // Row by row through m(r, c), so the order in the file does not depend on how
                // Eigen lays the matrix out (by columns, by default). The translation of a rigid
                // transform thus lands in the 4th, 8th and 12th value. A matrix takes 16 * 8 = 128
                // bytes.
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
            // Keeps a reference, so the vector must outlive the writer. It may already hold bytes;
            // everything is appended.
            explicit MemoryWriter(std::vector<uint8_t>& out) : m_out(out) {}

            void bytes(const void* data, size_t count) override
            {
                const auto* p = static_cast<const uint8_t*>(data);
                m_out.insert(m_out.end(), p, p + count);
            }
            void beginPayload() override
            {
                // An offset and not a pointer, as later inserts may move the vector's storage.
                // There is one such offset, so a payload must be ended before the next one begins.
                m_lengthAt = m_out.size();
                u64(0);
            }
            void endPayload() override
            {
                // The payload starts behind the 8-byte placeholder. With the placeholder at 100
                // and the vector ending at 1108, the payload starts at 108 and its length is 1000.
                const size_t payloadAt = m_lengthAt + sizeof(uint64_t);
                const uint64_t length = m_out.size() - payloadAt;
                std::memcpy(m_out.data() + m_lengthAt, &length, sizeof length);
                // The CRC-32 is computed before u32() appends it, so it covers the payload alone,
                // and the pointer into the vector is used before the append can move the storage.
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
            // The descriptor is borrowed: serializeToFile() opens and closes it. There is no flush
            // on destruction, so flush() has to be called after the last field, or the end of the
            // file is lost.
            explicit FileWriter(int fd) : m_fd(fd), m_buffer(new uint8_t[kBufferSize]) {}

            void bytes(const void* data, size_t count) override
            {
                const auto* p = static_cast<const uint8_t*>(data);
                if (count >= kDirectSize)
                {
                    // What is buffered precedes this block in the file, so it must go out first.
                    // The buffer is empty afterwards, and the block is written from the caller's
                    // memory, counted into the CRC-32 as a whole or not at all.
                    flush();
                    writeOut(p, count, m_inPayload ? count : 0);
                    return;
                }
                // A block that gets here is smaller than kDirectSize and so fits an empty buffer;
                // one flush always makes enough room. With 1,000,000 bytes held, 48,576 are free:
                // a block of 50,000 flushes first, one of 48,576 still fits.
                if (count > kBufferSize - m_used)
                    flush();
                std::memcpy(m_buffer.get() + m_used, p, count);
                m_used += count;
            }
            void beginPayload() override
            {
                // The file offset the next byte will get, whether or not u64() flushes first: a
                // flush moves bytes from m_used to m_written and leaves their sum alone. With
                // 1,048,576 bytes written and 52 buffered it is 1,048,628.
                m_lengthAt = m_written + m_used;
                u64(0);
                // Set after the placeholder is buffered, so the length stays out of the CRC-32
                // even when writing it causes a flush. m_crcFrom then marks where the payload
                // starts behind whatever the buffer already holds.
                m_inPayload = true;
                m_crc = 0;
                m_crcFrom = m_used;
            }
            void endPayload() override
            {
                // Adds the part of the payload that is still buffered. If no flush happened since
                // beginPayload(), that is the whole payload, starting at m_crcFrom; after a flush
                // m_crcFrom is 0 and the whole buffer counts.
                m_crc = libdeflate_crc32(m_crc, m_buffer.get() + m_crcFrom, m_used - m_crcFrom);
                // Cleared before the CRC-32 is written, so that a flush caused by that write does
                // not count payload bytes a second time.
                m_inPayload = false;
                const uint64_t length = m_written + m_used - (m_lengthAt + sizeof(uint64_t));
                // The placeholder is still in the buffer if no flush has passed it. With m_written
                // at 4096 and m_lengthAt at 4196 the length is patched at buffer byte 100; with
                // m_lengthAt at 4000 it is already in the file and has to be written there.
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
                // While a payload is open, the bytes from m_crcFrom on belong to it and the ones
                // before it do not. The buffer then starts empty, so later payload bytes begin at
                // 0.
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
                // Payload is always the tail of the block: a buffer may start with the end of the
                // previous section, but nothing follows an open payload. For 1000 bytes of which
                // 900 are checksummed, the payload starts at byte 100.
                const size_t payloadFrom = count - checksummed;
                for (size_t done = 0; done < count;)
                {
                    const size_t n = std::min(kPieceSize, count - done);
                    // Skips the bytes ahead of the payload in this piece. A piece that ends before
                    // the payload starts gives from >= done + n and leaves the CRC-32 as it was,
                    // as does a block with nothing to checksum.
                    const size_t from = std::max(done, payloadFrom);
                    if (from < done + n)
                        m_crc = libdeflate_crc32(m_crc, data + from, done + n - from);
                    writeAll(data + done, n);
                    done += n;
                }
                // Raised only once the whole block is out. The offsets in beginPayload() and
                // endPayload() depend on it matching the file's length.
                m_written += count;
            }
            void writeAll(const uint8_t* data, size_t count)
            {
                while (count > 0)
                {
                    // write() may take fewer bytes than asked. If 300,000 of 1,048,576 are taken,
                    // the loop goes on with the remaining 748,576. A call interrupted by a signal
                    // is repeated, and a result of zero ends the loop as an error, since repeating
                    // it might never finish.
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
                    // pwrite() leaves the file position where it is, so the next write() still
                    // appends at the end. This needs a descriptor opened without O_APPEND, with
                    // which Linux would append here too and ignore the offset.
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
            // True from behind the length placeholder to the start of endPayload(). The item kind,
            // the length and the CRC-32 itself are written while it is false and are thus not
            // checksummed.
            bool m_inPayload = false;
            uint32_t m_crc = 0;      // of the payload up to the buffer's byte m_crcFrom
            size_t m_crcFrom = 0;
            uint64_t m_lengthAt = 0; // file offset of the current payload's length
        };

        // The common start of every item's payload: the name, then the matrix. Tracking sequences
        // inside a tracked set begin with it as well.
        void writeHead(Writer& w, const Data& item)
        {
            w.string(item.name(), "the name");
            w.mat4(item.matrix());
        }

        // What one serialize() call shares among its items. The version is settled before the
        // first byte is written and holds for the whole file; an image set must not change it, as
        // the header is already out by then.
        struct WriteContext
        {
            uint32_t version = kVersion1;
            bool compress = false;
            bool inProgress = false;
            // Made at the first image to be compressed and kept across images and items for as
            // long as it fits their width, height and channels.
            std::unique_ptr<Ffv1Encoder> encoder;
        };

        const Properties& defaultSetProperties()
        {
            // A copy taken from an empty set on first use; the temporary set is gone after this
            // statement. needsVersion2() compares against it to see whether a set's properties
            // carry anything worth storing.
            static const Properties properties = *SharedImageSet().properties();
            return properties;
        }

        std::string liveRecordingPath(const SharedImageSet& set)
        {
            // Stays empty unless the parameter is set; isLinked() and isOpenLink() take an empty
            // path as "not a live recording".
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
            // Compares addresses, not pixels. Images with the memory forms A, B, A are linked, as
            // the third stands on the first one's pixels; A, B, C are not and get stored in full.
            // Without a memory form of the first image there is nothing to compare, and the set is
            // stored in full too.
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
            // The size must be 0: once the set has images, isLinked() alone decides whether it is
            // a link. Outside a save in progress an empty set is written as an ordinary set
            // without images.
            return context.inProgress && set.size() == 0 && !liveRecordingPath(set).empty();
        }

        // Whether the item holds anything only version 2 can store.
        bool needsVersion2(const Data& item, bool compress)
        {
            // Meshes, point clouds and tracking sequences of their own are written alike in both
            // versions, so they never raise it.
            const auto* set = dynamic_cast<const SharedImageSet*>(&item);
            if (!set)
                return false;
            if (*set->properties() != defaultSetProperties() || !set->components().empty())
                return true;
            // Lists that exist but are empty do not count, as leaving them out loses nothing.
            const ElementwiseDataComponentList& elements = set->elementwiseComponents();
            for (size_t i = 0; i < elements.size(); ++i)
                if (!elements[i].empty())
                    return true;
            if (const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(set))
                if (tracked->numTracking() > 0 || tracked->useTimestamps())
                    return true;
            // Asking for compression is not enough: if the encoder takes none of the images, the
            // pixels are stored raw and version 1 will do. One image it takes is enough to raise
            // the version.
            if (compress)
                for (const auto& image : set->images())
                    if (Ffv1Encoder::takes(image->descriptor()))
                        return true;
            return false;
        }

        void writeComponents(Writer& w, const DataComponentList& list)
        {
            // The number of components, then for each its id and its configuration as the text of
            // a Properties record. The component's own binary state is not written, so what
            // configuration() leaves out of the record is not in the file.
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

        // Writes the head, modality, flags and image count, then either a link (the recording's
        // path and each frame's timestamp and modality) or each image with its descriptor and
        // pixels. Version 2 goes on with the properties, the component lists and, for a tracked
        // set, its tracking sequences. The order is the format: fields carry no tags, so a field
        // added, dropped or moved here shifts everything a reader takes after it.
        void writeImageSet(Writer& w, const SharedImageSet& set, WriteContext& context)
        {
            const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(&set);
            const bool version2 = context.version >= kVersion2;
            // An open set has no images, so it comes out as a count of 0, the path and no frame
            // entries. It takes the linked branch through its flags, as isLinked() refuses sets of
            // fewer than two images.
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
                // The link keeps one timestamp and modality per image but no descriptor and no
                // pixels. The image loop further down is skipped by its own condition, so the
                // properties and components still follow.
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
                // Guards the size of the pixel block: it is written as it lies in memory, while
                // the element size the format assigns comes from the pixel type alone. If the two
                // differed, the block would not match its descriptor.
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
                    // Version 1 has neither an encoding byte nor a size here: the pixels follow
                    // the descriptor directly, and their number has to come from it.
                    w.bytes(mem->rawPointer(), mem->storageSize());
                    continue;
                }
                if (context.compress && Ffv1Encoder::takes(d))
                {
                    try
                    {
                        // The encoder is tied to one image size. A set whose images alternate
                        // between two sizes builds a new encoder at every change; images of one
                        // size share a single one.
                        if (!context.encoder || !context.encoder->fits(d.width, d.height, d.channels))
                            context.encoder = std::make_unique<Ffv1Encoder>(d.width, d.height, d.channels);
                        const std::vector<uint8_t> packet =
                            context.encoder->encode(static_cast<const uint8_t*>(mem->rawPointer()));
                        // Written after encode() has succeeded. The size is the packet's own, as
                        // it cannot be worked out from the descriptor the way a raw image's can.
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
                // Reached in version 2 without compression, and with it for an image the encoder
                // does not take; raw and compressed images may thus be mixed in one set, each
                // marked by its own encoding byte.
                w.u8(kEncodingRaw);
                w.u64(mem->storageSize());
                w.bytes(mem->rawPointer(), mem->storageSize());
            }
            if (!version2)
                return;
            w.string(set.properties()->toText(), "the properties");
            writeComponents(w, set.components());
            const ElementwiseDataComponentList& elements = set.elementwiseComponents();
            // No more lists than images: with 5 lists and 3 images, 3 are written, and an open set
            // writes a count of 0. Fewer lists than images are written as they are, without
            // padding.
            const size_t lists = std::min(elements.size(), static_cast<size_t>(set.size()));
            w.count(lists, "the image component lists");
            for (size_t i = 0; i < lists; ++i)
                writeComponents(w, elements[i]);
            if (tracked)
            {
                // There is a count only for a tracked set, even if it is 0; a plain set ends with
                // its component lists. The item kind tells the two apart. The sequences lie inside
                // the set's payload, with no length or CRC-32 of their own.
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
                // A sample takes 128 bytes of matrix, 8 each of timestamp and quality and 4 of
                // flags, so 148, plus the reserved bytes. The raw matrix is stored and the
                // calibration once above, so the two are not multiplied together in the file.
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
            // Normals and colours get no count of their own in the file; the vertex count stands
            // for them. A list of another length would shift all that follows, so it is refused
            // before the flags are written.
            if ((normals && mesh.vertexNormals().size() != vertices) ||
                (colors && mesh.vertexColors().size() != vertices))
                throw SaveFailure{"its normals or colours do not match its vertices"};
            // Bit 0 for normals, bit 1 for colours, so 3 for both. A mesh of 4 vertices and 2
            // faces with normals only has the flags 1, followed by 4 * 24 + 2 * 12 + 4 * 24 = 216
            // bytes.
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
            // All three counts come before the first list, and the loop below must keep their
            // order. Unlike a mesh, absent normals or colours are shown by a count of 0 and not by
            // a flag: 10 points with 10 normals and no colours give 20 * 24 = 480 bytes.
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
            // The tracked set is tested first: it is a SharedImageSet as well, and the second test
            // would take it and lose its tracking. An unknown kind throws before anything of the
            // section is written.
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

            // The kind stands ahead of the payload, so neither the payload's length nor its CRC-32
            // covers it.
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
            // A pass over all items before the header is written, as the version stands ahead of
            // them. One set that needs version 2 raises it for every item: a plain set beside it
            // then also gets encoding bytes, properties and component lists. Null items are passed
            // over here and refused below.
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
                // Outside the try block, whose handler asks the item for its name. The index
                // counts from 0, so the last of three items is "item 2 of 3".
                if (!item)
                    throw SaveFailure{which + " is null"};
                try
                {
                    writeItem(w, *item, context);
                }
                catch (const SaveFailure& failure)
                {
                    // By now the header and part of the section may have been written. The output
                    // is useless after this, and the callers drop it: save() discards its vector
                    // and serializeToFile() removes the file.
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
            // Set up after open() has succeeded, so a path that could not be opened is not
            // removed. From here on any exception, also one from FileWriter's allocation, closes
            // the descriptor and deletes the file.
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
            // Must come before fsync(), which knows nothing of the bytes still in the writer's
            // buffer.
            w.flush();
            if (durable && ::fsync(fd) != 0)
                throw WriteFailure{errno};
            // Set before the call and not after it: Linux releases the descriptor even when
            // close() reports an error, and a second close() by the guard could hit a file another
            // thread has just opened.
            closed = true;
            if (::close(fd) != 0)
                throw WriteFailure{errno};
            // Last, so that a failing fsync() or close() still removes the file.
            discard.dismiss();
        }

        // Makes a rename in `directory` durable. False with errno when the folder cannot be synced.
        bool syncDirectory(const std::filesystem::path& directory)
        {
            // A path without a folder, such as "scan.vlo", has an empty parent, which stands for
            // the current directory.
            const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return false;
            const bool synced = ::fsync(fd) == 0;
            // close() may overwrite errno, which the caller prints when the sync has failed, so it
            // is put back afterwards.
            const int error = errno;
            ::close(fd);
            errno = error;
            return synced;
        }
    }

    // The texts are literals, so the view stays valid for good. They are fragments for the middle
    // of a log line, without a capital or a full stop. A value that matches no enumerator falls
    // through to "unknown error".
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

    // Works on the caller's vector in place: it must outlive this object, save() replaces its
    // content and load() reads it.
    VeltranoFile::VeltranoFile(std::vector<uint8_t>& bytes) : m_bytes(&bytes)
    {
    }

    VeltranoFile::VeltranoFile(std::string path) : m_path(std::move(path))
    {
    }

    bool VeltranoFile::save(DataList data)
    {
        // Empty again after every successful save, so an earlier failure does not linger.
        m_error.clear();
        // Written beside the target and renamed over it, so a failed write never destroys an older file.
        const std::string temporary = m_path + ".part";
        // The one way out for a failure: keeps the text for the caller, logs it with the target in
        // `where`, and returns the false that save() hands on.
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
                // Serialized into a vector of its own and swapped in at the end, so the caller's
                // bytes are untouched when an item cannot be written.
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
        // Both names lie in the same folder, so the rename replaces the target in one step: anyone
        // opening it finds the old file or the new one, not a half-written one. With m_durable the
        // content was synced before this, so the new name does not reach the disk ahead of its
        // bytes.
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
        // The reader gets a view of the caller's vector, not a copy, and an empty path since there
        // is no file to name.
        if (m_bytes)
            return VeltranoFileReader::load(ByteBufferView(m_bytes->data(), m_bytes->size()), index, error, incomplete, "");

        const std::string source = " from '" + m_path + "'";
        // For failures before the reader is called: sets `error` if the caller wants it, logs one
        // line and gives the empty result to return.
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
        // The size was asked for before reading. A file that has become shorter since gives fewer
        // bytes and is refused here, rather than passing the zeros that resize() left at the end
        // to the reader.
        if (static_cast<uint64_t>(file.gcount()) != size)
            return refuse(LoadError::CannotRead,
                          "read " + std::to_string(file.gcount()) + " of " + std::to_string(size) + " bytes");
        return VeltranoFileReader::load(ByteBufferView(bytes.data(), bytes.size()), index, error, incomplete, m_path);
    }

    std::optional<OwningDataList> VeltranoFile::load(ByteBufferView bytes, int index, LoadError* error,
                                                     std::vector<std::string>* incomplete)
    {
        return VeltranoFileReader::load(bytes, index, error, incomplete, "");
    }

    // Opens nothing: the content is what `bytes` holds, and the path is just handed to the reader
    // along with it.
    std::optional<OwningDataList> VeltranoFile::load(ByteBufferView bytes, const std::string& path, int index,
                                                     LoadError* error, std::vector<std::string>* incomplete)
    {
        return VeltranoFileReader::load(bytes, index, error, incomplete, path);
    }
}
