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
#include <map>

namespace Veltrano
{
    using namespace VeltranoFormat;

    namespace
    {
        constexpr uint8_t kBinMagic[8] = {0x89, 'V', 'L', 'B', '\r', '\n', 0x1A, '\n'};
        // Version 2 adds the CRC-32 of a frame's pixels to its section; version 1 files are read as before.
        constexpr uint32_t kBinVersion1 = 1, kBinVersion2 = 2;
        constexpr uint32_t kBinHeader = 16, kBinFrame = 17, kBinClosing = 18;
        // A frame section's payload: index, timestamp, descriptor, encoding and pixel byte count; in version 2
        // then the CRC-32 of the pixels.
        constexpr uint64_t kBinFramePayload = 4 + 8 + 61 + 1 + 8;
        constexpr uint64_t kBinFramePayload2 = kBinFramePayload + 4;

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
        // section with an index of at least `least` begins (a frame section payload of `payload` bytes). A frame
        // section's length is fixed, so together with the CRC-32 a match by chance inside pixels is practically
        // excluded, and each offset costs at most one CRC of a few bytes. A closing section is not looked for: its
        // length is free, and checking every offset that could start one would take time quadratic in the file's
        // size.
        std::optional<size_t> findBinFrame(ByteBufferView input, size_t from, uint64_t least,
                                           uint64_t payload = kBinFramePayload)
        {
            const uint8_t* bytes = input.data();
            const size_t sectionSize = 12 + static_cast<size_t>(payload) + 4;
            for (size_t at = from; at < input.size() && input.size() - at >= sectionSize; ++at)
            {
                uint32_t kind = 0, index = 0, stored = 0;
                uint64_t length = 0;
                std::memcpy(&kind, bytes + at, 4);
                std::memcpy(&length, bytes + at + 4, 8);
                std::memcpy(&index, bytes + at + 12, 4);
                if (kind != kBinFrame || length != payload || index < least)
                    continue;
                std::memcpy(&stored, bytes + at + 12 + payload, 4);
                if (stored == crc32Of(bytes + at + 12, static_cast<size_t>(payload)))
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

        // The image of a frame's `count` pixel bytes, as its descriptor and encoding say. LoadFailure when they do
        // not fit the descriptor or do not decode to it.
        std::shared_ptr<MemImage> framePixels(const Reader& r, const ImageDescriptor& d, uint8_t encoding,
                                              uint64_t encodingAt, const uint8_t* pixels, uint64_t count)
        {
            if (encoding > 1)
                r.fail(LoadError::InvalidValue, encodingAt, "the encoding is " + std::to_string(encoding));
            uint64_t expected = 0;
            if (encoding == 0 && (__builtin_mul_overflow(d.numElements(), storedElementSize(d.pixelType), &expected) ||
                                  expected != count))
                r.fail(LoadError::InvalidValue, encodingAt, "the pixel byte count does not fit the descriptor");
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
            return mem;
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
            const uint8_t* pixels = file.take(static_cast<size_t>(count), "the pixels");
            std::shared_ptr<MemImage> mem = framePixels(r, d, encoding, encodingAt, pixels, count);
            content.set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
            content.set->setTimestamp(t, content.set->size() - 1);
            content.indices.push_back(index);
            return true;
        }

        // The closing section's timestamps, one per frame written. `due` frames were read before it (the highest
        // index read + 1); frames lost to damage were written all the same, so after damage the count may exceed
        // them.
        std::vector<double> readClosingTimestamps(Reader& r, uint32_t due, bool damaged)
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
            return timestamps;
        }

        // Gives the frames read the closing section's timestamps, by index.
        void applyClosing(const std::vector<double>& timestamps, BinContent& content)
        {
            for (size_t k = 0; k < content.indices.size(); ++k)
                content.set->setTimestamp(timestamps[content.indices[k]], static_cast<int>(k));
            content.written = static_cast<uint32_t>(timestamps.size());
        }

        void readBinClosing(Reader& r, uint32_t due, bool damaged, BinContent& content)
        {
            applyClosing(readClosingTimestamps(r, due, damaged), content);
        }

        // The frames of a version 1 file, whose pixels no CRC covers: a frame counts as whole only where the next
        // section begins right after its pixels (see nextSectionBeginsAt). Reads from `file` on; true when the
        // closing section was read, and `file` then stands right after it.
        bool readFramesVersion1(ByteBufferView input, Reader& file, BinContent& content)
        {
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
                // A closing section held no frame: the next frame found may be frame `due` itself (after a closing
                // section written right behind the header, say).
                uint32_t kind = 0;
                std::memcpy(&kind, input.data() + at, std::min<size_t>(4, input.size() - at));
                const bool closingSection = kind == kBinClosing;
                const std::optional<size_t> next =
                    end > 0 && failure ? std::optional<size_t>(static_cast<size_t>(end))
                                       : findBinFrame(input, static_cast<size_t>(at) + 1,
                                                      uint64_t{due} + (closingSection ? 0 : 1));
                if (!failure && !next)
                    break; // cut off here: the file is unfinished
                if (!failure)
                    failure = LoadFailure{LoadError::Truncated, at, "its section runs past the end of the file"};
                content.framesLost = content.framesLost || !closingSection;
                if (damagedSections++ == 0)
                {
                    content.damage =
                        (closingSection ? std::string("the closing section") : "frame " + std::to_string(due)) +
                        " is damaged at offset " + std::to_string(at) + " (" +
                        std::string(VeltranoFile::reasonText(failure->reason)) + " at offset " +
                        std::to_string(failure->offset) + ": " + failure->detail + ")";
                }
                if (!next)
                    break;
                file = Reader(input.data() + *next, input.size() - *next, *next);
                // A damaged frame section held frame `due`; the next one found has a higher index.
                if (!closingSection)
                    ++due;
                resumed = true;
            }
            if (damagedSections > 1)
                content.damage += "; " + std::to_string(damagedSections - 1) + " more damaged section" +
                                  (damagedSections == 2 ? " was" : "s were") + " skipped";
            if (keptAfterDamage > 0)
                content.damage += "; the " + std::to_string(keptAfterDamage) + " intact frame" +
                                  (keptAfterDamage == 1 ? "" : "s") + " after it were kept";
            return closed;
        }

        // Whether the closing section of `timestamps` counts frame `index` of timestamp `t` among its recording's:
        // it holds every written frame's timestamp, bit for bit as the frame's section does. A frame it does not
        // count, or gives another time, was written by another recording (a file appended after this one's end).
        bool countedBy(const std::vector<double>& timestamps, uint32_t index, double t)
        {
            return index < timestamps.size() && std::memcmp(&timestamps[index], &t, sizeof t) == 0;
        }

        // Whether an intact frame section (version 2) or closing section begins at `at`.
        bool intactSectionAt(ByteBufferView input, size_t at)
        {
            if (input.size() - at < 16)
                return false;
            uint32_t kind = 0;
            uint64_t length = 0;
            std::memcpy(&kind, input.data() + at, 4);
            std::memcpy(&length, input.data() + at + 4, 8);
            if ((kind != kBinFrame || length != kBinFramePayload2) && kind != kBinClosing)
                return false;
            if (length > input.size() - at - 16)
                return false;
            uint32_t stored = 0;
            std::memcpy(&stored, input.data() + at + 12 + length, 4);
            return stored == crc32Of(input.data() + at + 12, static_cast<size_t>(length));
        }

        // The frames of a version 2 file, whose frame sections carry the CRC-32 of their pixels. A frame is whole
        // when its section and its pixels match their CRC-32s, whatever lies beside it, and only a whole frame
        // loads: after anything else (a damaged section, bytes that are no section, pixels that lost or gained
        // bytes) reading goes on at the next intact frame section, where the pixels' CRC-32 decides again. A
        // frame whose index was read before (a section written twice) is that frame once more and is skipped;
        // frames come out in index order. A closing section ends the file only when no whole frame read for the
        // first time follows it: one among the frames (a copy written in the middle) is skipped, and the frames
        // behind it load. A whole frame it does not count as its recording's ends the file at it: that frame and
        // everything after it (another recording appended) are bytes after the file's end. Reads from `file` on;
        // true when the closing section was read, and `file` then stands right after it.
        bool readFramesVersion2(ByteBufferView input, Reader& file, BinContent& content)
        {
            struct Frame
            {
                std::shared_ptr<MemImage> image;
                double timestamp;
            };
            std::map<uint32_t, Frame> frames;
            const auto due = [&frames] { return frames.empty() ? 0u : frames.rbegin()->first + 1; };
            size_t at = static_cast<size_t>(file.offset());
            // The first damage, described once it is known whether it cost a frame: bytes that are no section
            // between two frames that follow each other (bytes inserted) cost none.
            struct Damage
            {
                size_t at;
                LoadFailure failure;
                std::optional<uint32_t> index; // of its frame, when its section was intact
                uint32_t due;                  // the frame after those read before it
                bool closingSection;
            };
            // What the warning will say, as far as it is known.
            struct Findings
            {
                size_t damaged = 0, duplicates = 0, keptAfterDamage = 0;
                std::string duplicate;  // the first frame read twice, and where
                std::string outOfOrder; // the first frame found after a later one
                bool damageSinceLastKept = false;
                std::optional<Damage> first;
                std::optional<bool> firstCostAFrame;
                size_t skippedClosings = 0; // closing sections that new frames followed
                size_t firstSkippedClosing = 0;
            };
            Findings findings;
            // The closing section that may end the file: the first one read since the last new frame. The
            // findings are kept as they were when it was read, so that bytes after the end that bring no new
            // frame (a copy of the file appended) are named as such, and what lies among them is not.
            struct End
            {
                size_t at;    // where its section begins
                size_t after; // where the bytes after it begin
                std::vector<double> timestamps;
                Findings findings;
                bool followed = false; // a new frame follows it: it is not the file's end
            };
            std::optional<End> end;
            while (at < input.size())
            {
                Reader r(input.data() + at, input.size() - at, at);
                std::optional<LoadFailure> failure;
                std::optional<uint32_t> index;   // of the frame at `at`, when its section is intact
                std::optional<size_t> pixelsEnd; // where its pixels end, when they lie in the file
                bool cut = false;                // the section or its pixels run past the end of the file
                bool another = false;            // a whole frame of another recording: the file ended at `end`
                try
                {
                    const std::string which = "the section of frame " + std::to_string(due());
                    std::optional<BinSection> section = readBinSection(r, which);
                    if (!section)
                        cut = true;
                    else if (section->kind == kBinHeader)
                        r.fail(LoadError::InvalidValue, at, "a second header section");
                    else if (section->kind == kBinClosing)
                    {
                        // Frames missing without a trace (sections deleted whole) were written all the same.
                        std::vector<double> timestamps = readClosingTimestamps(section->payload, due(), true);
                        if (!end || end->followed)
                            end = End{at, static_cast<size_t>(r.offset()), std::move(timestamps), findings};
                    }
                    else
                    {
                        Reader& payload = section->payload;
                        index = payload.u32("the frame index");
                        const double t = payload.f64("the timestamp");
                        const ImageDescriptor d = readBinDescriptor(payload, "the frame");
                        const uint64_t encodingAt = payload.offset();
                        const uint8_t encoding = payload.u8("the encoding");
                        const uint64_t count = payload.u64("the pixel byte count");
                        const uint32_t stored = payload.u32("the CRC-32 of the pixels");
                        payload.expectEnd("the frame section");
                        if (count > r.remaining())
                            cut = true;
                        else
                        {
                            const uint64_t pixelsAt = r.offset();
                            const uint8_t* pixels = r.take(static_cast<size_t>(count), "the pixels");
                            pixelsEnd = static_cast<size_t>(r.offset());
                            const uint32_t computed = crc32Of(pixels, static_cast<size_t>(count));
                            if (computed != stored)
                                r.fail(LoadError::CrcMismatch, pixelsAt,
                                       "its " + byteCount(count) + " of pixels give " + hex32(computed) +
                                           ", its section stores " + hex32(stored));
                            if (end && !end->followed && !countedBy(end->timestamps, *index, t))
                                another = true;
                            else if (frames.count(*index) == 0)
                            {
                                if (!frames.empty() && *index < frames.rbegin()->first && findings.outOfOrder.empty())
                                    findings.outOfOrder = "frame " + std::to_string(*index) + " comes after frame " +
                                                          std::to_string(frames.rbegin()->first) + ", at offset " +
                                                          std::to_string(at);
                                frames.emplace(*index, Frame{framePixels(payload, d, encoding, encodingAt, pixels, count), t});
                                findings.damageSinceLastKept = false;
                                if (findings.first && !findings.firstCostAFrame)
                                    findings.firstCostAFrame = findings.first->index || *index != findings.first->due;
                                findings.keptAfterDamage += findings.damaged > 0 ? 1 : 0;
                                if (end && !end->followed)
                                {
                                    end->followed = true;
                                    if (findings.skippedClosings++ == 0)
                                        findings.firstSkippedClosing = end->at;
                                }
                            }
                            else if (findings.duplicates++ == 0)
                                findings.duplicate = "frame " + std::to_string(*index) +
                                                     " was written twice; its copy at offset " + std::to_string(at) +
                                                     " was skipped";
                        }
                    }
                }
                catch (const LoadFailure& caught)
                {
                    failure = caught;
                }
                if (another)
                    break;
                if (!failure && !cut)
                {
                    at = static_cast<size_t>(r.offset());
                    continue;
                }
                // Pixels damaged in place end where the next section begins; any other damage hides where that is.
                const std::optional<size_t> next = pixelsEnd && intactSectionAt(input, *pixelsEnd)
                                                       ? pixelsEnd
                                                       : findBinFrame(input, at + 1, 0, kBinFramePayload2);
                if (cut && !next)
                    break; // cut off here: the file is unfinished
                if (!failure)
                    failure = LoadFailure{LoadError::Truncated, at,
                                          index ? "its pixels run past the end of the file"
                                                : "its section runs past the end of the file"};
                uint32_t kind = 0;
                std::memcpy(&kind, input.data() + at, std::min<size_t>(4, input.size() - at));
                if (kind != kBinClosing)
                    findings.damageSinceLastKept = true;
                if (findings.damaged++ == 0)
                    findings.first = Damage{at, *failure, index, due(), kind == kBinClosing};
                if (!next)
                    break;
                at = *next;
            }
            std::optional<std::vector<double>> closing;
            if (end && !end->followed)
            {
                findings = std::move(end->findings);
                closing = std::move(end->timestamps);
                at = end->after;
            }
            file = Reader(input.data() + at, input.size() - at, at);

            for (auto& [index, frame] : frames)
            {
                content.set->add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(frame.image))));
                content.set->setTimestamp(frame.timestamp, content.set->size() - 1);
                content.indices.push_back(index);
            }
            if (closing)
                applyClosing(*closing, content);
            if (findings.first)
            {
                const Damage& d = *findings.first;
                const std::string why = " (" + std::string(VeltranoFile::reasonText(d.failure.reason)) + " at offset " +
                                        std::to_string(d.failure.offset) + ": " + d.failure.detail + ")";
                // A section whose payload is damaged is taken for the frame after those read before it.
                if (d.closingSection)
                    content.damage = "the closing section is damaged at offset " + std::to_string(d.at) + why;
                else if (findings.firstCostAFrame.value_or(true))
                    content.damage = "frame " + std::to_string(d.index ? *d.index : d.due) + " is damaged at offset " +
                                     std::to_string(d.at) + why;
                else
                    content.damage = "bytes at offset " + std::to_string(d.at) + " are no section" + why;
            }
            const bool gap = !frames.empty() && frames.rbegin()->first + 1 != frames.size();
            content.framesLost = closing ? frames.size() < closing->size() : gap || findings.damageSinceLastKept;
            if (findings.damaged > 1)
                content.damage += "; " + std::to_string(findings.damaged - 1) + " more damaged section" +
                                  (findings.damaged == 2 ? " was" : "s were") + " skipped";
            if (findings.keptAfterDamage > 0)
                content.damage += "; the " + std::to_string(findings.keptAfterDamage) + " intact frame" +
                                  (findings.keptAfterDamage == 1 ? "" : "s") + " after it were kept";
            const auto add = [&content](const std::string& part) {
                content.damage += (content.damage.empty() ? "" : "; ") + part;
            };
            if (findings.skippedClosings > 0)
            {
                add("a closing section at offset " + std::to_string(findings.firstSkippedClosing) +
                    " is not the file's end and was skipped: frames follow it");
                if (findings.skippedClosings > 1)
                    add(std::to_string(findings.skippedClosings - 1) + " more such closing section" +
                        (findings.skippedClosings == 2 ? " was" : "s were") + " skipped");
            }
            if (!findings.outOfOrder.empty())
                add(findings.outOfOrder);
            if (findings.duplicates > 0)
            {
                add(findings.duplicate);
                if (findings.duplicates > 1)
                    content.damage += ", and " + std::to_string(findings.duplicates - 1) + " more copies";
            }
            return closing.has_value();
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
        if (version != kBinVersion1 && version != kBinVersion2)
            file.fail(LoadError::UnknownVersion, 8, "the version is " + std::to_string(version) + ", not 1 or 2");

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

        const bool closed = version == kBinVersion1 ? readFramesVersion1(input, file, content)
                                                    : readFramesVersion2(input, file, content);
        content.unfinished = !closed;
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
