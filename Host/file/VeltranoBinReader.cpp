// VeltranoBinReader: reads a live image file section by section and, after damage, finds its way back to the
// next intact frame; docs/vlo-format.md ("Reading a .bin") gives the rules this follows.
#include "Host/file/VeltranoBinReader_p.h"

#include "Host/config/PropertiesIO.h"
#include "Host/core/Log.h"
#include "Host/file/Ffv1Codec_p.h"
#include "Host/file/VeltranoFormat_p.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"

#include <algorithm>
#include <cstring>

namespace Veltrano
{
    using namespace VeltranoFormat;

    namespace
    {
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
    }

    bool VeltranoBinReader::isLiveImageFile(ByteBufferView input)
    {
        return input.size() > 3 && input.data()[3] == kBinMagic[3];
    }

    // Reads a live image file. A wrong magic, version or header section rejects it (LoadFailure); a damaged
    // frame costs that frame only: reading goes on at the next intact frame, and the first damage is
    // described in `damage`. A file that ends early gives its complete frames.
    BinContent VeltranoBinReader::read(ByteBufferView input)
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
    std::string VeltranoBinReader::problem(const BinContent& content, size_t used, std::optional<size_t> expected)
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

    // A live image file read on its own: one image set of the frames it holds.
    OwningDataList VeltranoBinReader::load(ByteBufferView input, const std::string& source,
                                       std::vector<std::string>& incomplete)
    {
        BinContent content = read(input);
        const size_t used = content.indices.size();
        const std::string found =
            problem(content, used, content.written ? std::optional<size_t>(*content.written) : std::nullopt);
        if (!found.empty())
        {
            const std::string line = "The live image file" + source + " " + found;
            VELTRANO_LOG(3, kCategory, line << ".");
            if (content.framesLost || content.trailing)
                incomplete.push_back(line);
        }
        OwningDataList items;
        items.add(std::move(content.set));
        return items;
    }
}
