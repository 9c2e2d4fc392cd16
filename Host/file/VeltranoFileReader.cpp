// VeltranoFileReader: reads a data file section by section, checking every size against the bytes that remain
// before anything is allocated; the first fault ends the load with one error line.
#include "Host/file/VeltranoFileReader_p.h"

#include "Host/algorithm/DataComponentFactory.h"
#include "Host/config/Properties.h"
#include "Host/config/PropertiesIO.h"
#include "Host/core/Log.h"
#include "Host/data/DataComponentBase.h"
#include "Host/file/Ffv1Codec_p.h"
#include "Host/file/VeltranoBinReader_p.h"
#include "Host/file/VeltranoFormat_p.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Host/tracking/TrackingSequence.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <sstream>
#include <system_error>

namespace Veltrano
{
    using namespace VeltranoFormat;

    namespace
    {
        // Each item kind begins with these two fields, so every item reader calls this first; the
        // name must be read before the matrix because that is their order in the bytes.
        void readHead(Reader& r, Data& item)
        {
            item.setName(r.string("the name"));
            item.setMatrix(r.mat4("the matrix"));
        }

        // Takes the offset before reading, so that the error points at the start of the field and
        // not behind it. Callers cast the result straight to Data::Modality and rely on the range
        // check made here.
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
            // Replaced by parse() from the header before the first section is read. readImage()
            // and readImageSet() choose by it which fields to expect, so a wrong value would shift
            // every later read.
            uint32_t version = kVersion1;
            // Where links to live image files are looked for besides their own path; empty for byte input.
            std::filesystem::path directory;
            // Ids of components no creator is registered for, with how often each was skipped.
            std::map<std::string, int> unknownComponents;
            // One line per live image file whose frames could not all be read.
            std::vector<std::string> incomplete;
        };

        // Reads the fixed fields, works out from them how many bytes the pixels need, and only
        // then allocates. Version 2 puts an encoding and a byte count before the pixels; version 1
        // goes straight to the raw copy at the end. The timestamp goes out through the parameter
        // because the set stores it, not the image.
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
            // The pointers let one loop read and check all four sizes, and the product below uses
            // the same array. Their order is the order of the fields in the file, so it must not
            // change.
            int* sizes[] = {&d.width, &d.height, &d.slices, &d.channels};
            const char* names[] = {"width", "height", "slices", "channels"};
            for (int k = 0; k < 4; ++k)
            {
                const uint64_t at = r.offset();
                *sizes[k] = r.i32("the " + std::string(names[k]) + " of " + which);
                // A zero or negative size has to stop here: the product below casts to unsigned,
                // where -1 would turn into a huge factor and 0 would make the image need no bytes
                // at all.
                if (*sizes[k] < 1)
                    r.fail(LoadError::InvalidValue, at,
                           "the " + std::string(names[k]) + " of " + which + " is " + std::to_string(*sizes[k]) +
                               ", below 1");
            }
            d.spacing = r.vec3d("the spacing of " + which);
            const uint64_t metricAt = r.offset();
            const uint8_t metric = r.u8("the metric flag of " + which);
            // Any value but 0 and 1 is treated as damage and not as true.
            if (metric > 1)
                r.fail(LoadError::InvalidValue, metricAt,
                       "the metric flag of " + which + " is " + std::to_string(metric) + ", not 0 or 1");
            d.isMetric = metric == 1;
            d.shift = r.f64("the shift of " + which);
            d.scale = r.f64("the scale of " + which);

            // The product is built with overflow checks because a wrapped one could pass the size
            // check. Four sizes of 65536, for example, give 2^64, which would wrap to 0 bytes
            // needed.
            uint64_t elements = 1;
            for (int* size : sizes)
                if (__builtin_mul_overflow(elements, static_cast<uint64_t>(*size), &elements))
                    r.fail(LoadError::SizeExceedsInput, sizesAt,
                           "the elements of " + which + ": more than 2^64 needed");
            // The stored size, as the file holds it: 640 x 480 x 1 x 1 elements of 2 bytes each
            // need 614400 bytes.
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
                // Holds for both encodings. It also bounds count by the input that is left, which
                // keeps the multiplication by 4096 below from wrapping for any input that fits in
                // memory.
                r.requireBytes(count, 1, encodingAt, "the elements of " + which);
                // The limit on the decoded size grows with the packet: 1000 compressed bytes may
                // stand for at most 1000 * 4096 + 16777216 = 20873216 bytes of pixels. The fixed
                // part leaves room for small packets of very uniform images.
                if (encoding == kEncodingFfv1)
                {
                    // A compressed image may shrink a lot, but not without bound: a few bytes must not make the
                    // decoder allocate gigabytes.
                    if (bytes > count * 4096 + (uint64_t{1} << 24))
                        r.fail(LoadError::SizeExceedsInput, encodingAt,
                               "the FFV1 elements of " + which + " are too few for its size");
                    const uint8_t* packet = r.take(static_cast<size_t>(count), "the elements of " + which);
                    // The decoder is given the descriptor that was just checked, and a null result
                    // is reported as an invalid value at the encoding field. The packet has been
                    // taken from the reader by then, so the next field follows directly.
                    std::shared_ptr<MemImage> mem = decodeFfv1(packet, static_cast<size_t>(count), d);
                    if (!mem)
                        r.fail(LoadError::InvalidValue, encodingAt,
                               "the FFV1 elements of " + which + " do not decode to its descriptor");
                    auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
                    image->setModality(static_cast<Data::Modality>(modality));
                    return image;
                }
                // For raw pixels the byte count is redundant and must agree exactly. Were a larger
                // one let through, the copy below would take too few bytes and the next image
                // would be read from the middle of this one.
                if (count != bytes)
                    r.fail(LoadError::InvalidValue, encodingAt,
                           "the byte count of " + which + " is " + std::to_string(count) + ", its descriptor needs " +
                               std::to_string(bytes));
            }
            // Must stay ahead of MemImage::create(), which allocates by the descriptor. For
            // version 1 this is the first comparison of the pixel size with the input.
            r.requireBytes(bytes, 1, sizesAt, "the elements of " + which);

            std::shared_ptr<MemImage> mem = MemImage::create(d);
            // The copy below writes exactly this many bytes into the image's storage, so a storage
            // of another size would be overrun or left partly unset.
            if (!mem || mem->storageSize() != bytes)
                r.fail(LoadError::InvalidValue, typeAt, "no image can be made of the descriptor of " + which);
            std::memcpy(mem->rawPointer(), r.take(static_cast<size_t>(bytes), "the elements of " + which),
                        static_cast<size_t>(bytes));
            auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
            image->setModality(static_cast<Data::Modality>(modality));
            return image;
        }

        // Reads a count and then pairs of id and record text, for the set itself and for each
        // image that has a list. A component of an unregistered kind is counted in the context and
        // passed over; a record that cannot be used fails the whole load.
        void readComponents(Reader& r, DataComponentList& list, ReadContext& context)
        {
            const uint64_t countAt = r.offset();
            // Each of the two strings takes at least its 4-byte length, which gives the 8 in the
            // check below: a count of 10 needs at least 80 more bytes.
            const uint32_t count = r.count("a component count");
            // The smallest component is two empty strings.
            r.requireBytes(count, 8, countAt, "the components");
            for (uint32_t i = 0; i < count; ++i)
            {
                const std::string id = r.string("a component id");
                const uint64_t recordAt = r.offset();
                const std::string text = r.string("the record of component " + id);
                // The text is parsed before the factory is asked, so an unreadable record is an
                // error even when nobody would have used it.
                std::optional<Properties> record = Properties::fromText(text);
                if (!record)
                    r.fail(LoadError::InvalidValue, recordAt, "the record of component " + id + " cannot be read");
                std::unique_ptr<DataComponentBase> component;
                // load() catches only LoadFailure, so an exception from a component's own code has
                // to be turned into one here, or it would reach the caller of load().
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
                // Both strings of an unknown component are already consumed, so skipping it leaves
                // the reader at the next one. parse() reports the counts in a single line after
                // the last section.
                if (component)
                    list.add(std::move(component));
                else
                    ++context.unknownComponents[id];
            }
        }

        // Declared ahead of its definition because readImageSet() reads the sequences of tracked
        // sets with it.
        void readTrackingSequence(Reader& r, TrackingSequence& sequence);

        // Reports failure through `problem`, which stays untouched on success, instead of
        // throwing: the caller turns it into a warning and keeps the data file. A file that cannot
        // be opened ends up neither good nor at its end.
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
            // The order is the order of preference. With the stored path "rec/a.bin" and the data
            // file in "data", the list becomes "rec/a.bin", "data/rec/a.bin" and "data/a.bin".
            std::vector<fs::path> candidates{stored};
            auto consider = [&](const fs::path& p)
            {
                // Keeps a path from being tried and named twice. For a stored path that is a bare
                // file name, both lookups in the data file's folder give the same path.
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
            // With an error code, a path that cannot be examined counts as not found; the overload
            // without one would throw.
            std::error_code ec;
            const auto found = std::find_if(candidates.begin(), candidates.end(),
                                            [&](const fs::path& p) { return fs::is_regular_file(p, ec); });
            // The number of images the data file recorded. Frames with an index from here on have
            // no stored timestamp or modality.
            const size_t expected = timestamps.size();
            std::string problem;
            // Stays empty when the file is missing or unreadable, so that the loop over its
            // indices adds no image and the messages at the end still work.
            BinContent content;
            if (found == candidates.end())
            {
                problem = "cannot be found";
                // Names the other places that were tried. With three candidates the text reads
                // "cannot be found, nor 'B' or 'C'", while the first one appears as the file's
                // name in the warning.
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
                // The failure is caught here and becomes part of the warning; passed on, it would
                // reject the data file for damage in another file. Other exceptions, such as a
                // failed allocation, still leave this function.
                if (problem.empty())
                    try
                    {
                        content = VeltranoBinReader::read(ByteBufferView(bytes.data(), bytes.size()));
                    }
                    catch (const LoadFailure& failure)
                    {
                        problem = "cannot be read as a live image file (" +
                                  std::string(VeltranoFile::reasonText(failure.reason)) + " at offset " +
                                  std::to_string(failure.offset) + ": " + failure.detail + ")";
                    }
            }
            size_t used = 0;
            // content.indices gives the frame number of each image that could be read, so gaps
            // show where frames were lost. With 3 stored images and indices 0, 2, 3, frame 0
            // becomes image 0, frame 2 becomes image 1, and frame 3 ends the loop unless the link
            // is open; `used` is then 2.
            for (size_t k = 0; k < content.indices.size() && (open || content.indices[k] < expected); ++k, ++used)
            {
                const size_t frame = content.indices[k];
                const bool stored = frame < expected;
                std::shared_ptr<SharedImage> image = content.set->images()[k];
                image->setModality(stored ? static_cast<Data::Modality>(modalities[frame]) : set.modality());
                set.add(image);
                // The stored timestamp is looked up by frame number but set at the image's
                // position in the set, which is smaller once a frame has been lost.
                if (hasTimestamps)
                    set.setTimestamp(stored ? timestamps[frame] : content.set->timestamps()[k], static_cast<int>(used));
            }
            const std::string file = found == candidates.end() ? path : found->string();
            // An open link has no reliable frame count to compare with, so none is passed to
            // problem(), and the function returns before the comparison made for closed links.
            if (open)
            {
                std::string state = problem.empty() ? VeltranoBinReader::problem(content, used, std::nullopt)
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
            // A problem found while locating or reading the file goes first, with the counts added
            // to it. Otherwise problem() judges the content against the expected count, and an
            // empty answer ends the matter without a warning.
            problem = problem.empty() ? VeltranoBinReader::problem(content, used, expected)
                                      : problem + "; read " + std::to_string(used) + " of its " +
                                            std::to_string(expected) + " frames";
            if (problem.empty())
                return;
            const std::string line = "The live image file '" + file + "'" + ofSet(set) + " " + problem;
            VELTRANO_LOG(3, kCategory, line << ".");
            // The warning is always logged, but the caller is told of an incomplete load only when
            // frames are missing or the content is marked as trailing.
            if (used < expected || content.trailing)
                context.incomplete.push_back(line);
        }

        // Reads the head, the modality and the flags, then either embedded images or a link with
        // its per-image values. Version 2 continues with properties, components, per-image
        // components and, for a tracked set, its sequences. A link is resolved last, after the
        // whole payload has been read.
        void readImageSet(Reader& r, SharedImageSet& set, ReadContext& context)
        {
            // Null for a plain set. The pointer decides whether the flag for using timestamps is
            // allowed and whether sequences follow.
            auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&set);
            const bool version2 = context.version >= kVersion2;
            readHead(r, set);
            set.setModality(static_cast<Data::Modality>(readModality(r, "the modality of the set")));
            const uint64_t flagsAt = r.offset();
            const uint32_t flags = r.u32("the flags of the set");
            // Builds the mask of bits this set may carry: version 1 knows the timestamp bit alone,
            // the open bit counts only together with the linked bit, and the use-timestamps bit
            // only for a tracked set. A bit outside the mask is an error, since ignoring it could
            // mean misreading what follows.
            const uint32_t known = kFlagTimestamps | (version2 ? kFlagLinked : 0u) |
                                   (version2 && (flags & kFlagLinked) ? kFlagOpen : 0u) |
                                   (version2 && tracked ? kFlagUseTimestamps : 0u);
            if (flags & ~known)
                r.fail(LoadError::InvalidValue, flagsAt, "the flags of the set hold undefined bits " + hex32(flags));
            const bool hasTimestamps = flags & kFlagTimestamps;
            const uint64_t countAt = r.offset();
            const uint32_t count = r.count("the image count");
            std::string linkPath;
            // The link's values wait in these lists because the images they belong to are not
            // there until resolveLink() adds them.
            std::vector<double> linkTimestamps;
            std::vector<int32_t> linkModalities;
            if (flags & kFlagLinked)
            {
                linkPath = r.string("the live recording path");
                // Comes before the two reserves, so a false count cannot make them allocate more
                // than the input could fill.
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
                    // Every image in the file has a timestamp field, which must be read in any
                    // case; without the flag its value is dropped.
                    if (hasTimestamps)
                        set.setTimestamp(timestamp, static_cast<int>(i));
                }
            }
            // A version 1 payload ends with the images. Reading on would take bytes that are not
            // there.
            if (!version2)
                return;
            const uint64_t propertiesAt = r.offset();
            const std::string properties = r.string("the properties");
            // An empty text means no properties were stored, and the set keeps those it was made
            // with.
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
            // There may be fewer lists than images, in which case the images after the last list
            // get none. List i belongs to image i, so more lists than images is an error. Each
            // list takes at least the 4 bytes of its count.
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
                // The smallest sequence adds up to 4 + 128 + 12 + 128 + 4 = 276 bytes, so a count
                // of 3 needs at least 828 bytes to be accepted.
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
                // The end is checked before the link is followed, so a payload with bytes left
                // over fails before another file is opened, searched for or warned about.
                r.expectEnd("the item's last field");
                resolveLink(set, linkPath, linkTimestamps, linkModalities, hasTimestamps, flags & kFlagOpen, context);
            }
        }

        // Serves both the standalone item and the sequences inside a tracked set. It therefore
        // does not check for the end of the payload, since in a set another sequence may follow;
        // readItem() does that.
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
            // Every sample has the same size, so one check covers them all and makes the reserve
            // below proportional to the input.
            r.requireBytes(count, kSampleSize, countAt, "the samples");
            sequence.reserve(static_cast<int>(count));
            for (uint32_t i = 0; i < count; ++i)
            {
                const std::string which = "sample " + std::to_string(i);
                const Eigen::Matrix4d raw = r.mat4("the pose of " + which);
                const double timestamp = r.f64("the timestamp of " + which);
                const double quality = r.f64("the quality of " + which);
                const int32_t flags = r.i32("the flags of " + which);
                // Taken and ignored, so that the next sample starts where it should.
                r.take(kSampleReservedSize, "the reserved bytes of " + which);
                sequence.add(raw, timestamp, quality, flags);
            }
        }

        // Reads in file order: vertices, faces, then the optional normals and colours. One check
        // covers all of them before the mesh reserves memory.
        void readMesh(Reader& r, Mesh& mesh)
        {
            readHead(r, mesh);
            const uint64_t countsAt = r.offset();
            const uint32_t vertices = r.count("the vertex count");
            const uint32_t faces = r.count("the face count");
            const uint64_t flagsAt = r.offset();
            // Bit 0 says that normals follow the faces and bit 1 that colours do, each with one
            // entry per vertex; higher bits are rejected.
            const uint32_t flags = r.u32("the attribute flags");
            if (flags & ~3u)
                r.fail(LoadError::InvalidValue, flagsAt, "the attribute flags hold undefined bits " + hex32(flags));
            // Both counts are below 2^31, so this sum cannot overflow.
            const uint64_t perVertex = kVec3dSize + ((flags & 1u) ? kVec3dSize : 0) + ((flags & 2u) ? 16 : 0);
            // A face is three 4-byte indices. With 100 vertices, 50 faces and only the colour
            // flag, the need is 100 * (kVec3dSize + 16) + 600 bytes. perVertex and the 12 are
            // 64-bit, so the products are as well.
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
                // addFace() refuses a face whose index is out of range, which works only because
                // all vertices were added before the first face.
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

        // Checks again for itself before making a vector of `count` elements, so it does not
        // depend on its caller having done so.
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
            // Widening the first count makes the whole sum 64-bit. Three counts of 2147483647 add
            // up to 6442450941, which 32 bits cannot hold.
            r.requireBytes(uint64_t{points} + normals + colors, kVec3dSize, countsAt,
                           "the points, normals and colours");
            // The three calls must keep this order, since each one reads on from where the last
            // stopped.
            cloud.setPoints(readVectors(r, points, "the points"));
            cloud.setNormals(readVectors(r, normals, "the normals"));
            cloud.setColors(readVectors(r, colors, "the colours"));
        }

        // Makes the object for the kind, has the matching function fill it, and hands it over only
        // when the payload is used up. The switch has no default because parse() has already
        // limited the kind to 1 to 5.
        std::unique_ptr<Data> readItem(ItemKind kind, Reader& r, ReadContext& context)
        {
            std::unique_ptr<Data> item;
            switch (kind)
            {
            case ItemKind::ImageSet:
            case ItemKind::TrackedImageSet:
            {
                // Both branches convert to a pointer to the base set, but the object keeps its
                // real type, which readImageSet() finds again with its dynamic_cast.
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
            // Bytes left inside a payload mean that reader and data disagree about the layout, so
            // the item is refused. For a linked set this repeats a check it has already passed.
            r.expectEnd("the item's last field");
            return item;
        }

        // Tells a live image file from a data file, then reads the header and walks through the
        // sections. Faults leave as LoadFailure, while findings that do not spoil the items are
        // logged or gathered in the context.
        OwningDataList parse(ByteBufferView input, int index, const std::string& source, ReadContext& context)
        {
            // The letter that tells the two magics apart; the rest of a live image file's magic is checked by its
            // own reader, so that damage there is named as such.
            if (VeltranoBinReader::isLiveImageFile(input))
            {
                // The one item has index 0, so both 0 and -1 go on to its reader.
                if (index > 0)
                    throw LoadFailure{LoadError::NoSuchItem, 0, "a live image file holds one item"};
                return VeltranoBinReader::load(input, source, context.incomplete);
            }
            Reader file(input.data(), input.size(), 0);

            // A short input whose bytes differ from the magic is not ours at all; one that matches is cut off.
            const size_t present = std::min(input.size(), sizeof kMagic);
            if (present > 0 && std::memcmp(input.data(), kMagic, present) != 0)
                file.fail(LoadError::BadMagic, 0, "the input does not start with the Veltrano file magic");
            // An input that matches the magic but is shorter fails here, as cut off. An empty
            // input gets here too, as there was nothing to compare.
            file.take(sizeof kMagic, "the magic");
            context.version = file.u32("the version");
            if (context.version != kVersion1 && context.version != kVersion2)
                file.fail(LoadError::UnknownVersion, 8,
                          "the version is " + std::to_string(context.version) + ", this reader knows 1 and 2");
            const uint64_t countAt = file.offset();
            // Not checked against the input, because nothing is allocated by it: a count that is
            // too high fails at the first section header that is not there.
            const uint32_t count = file.u32("the item count");

            OwningDataList items;
            for (uint32_t i = 0; i < count; ++i)
            {
                const std::string which = "section " + std::to_string(i) + " of " + std::to_string(count);
                const uint64_t kindAt = file.offset();
                const uint32_t kindValue = file.u32("the kind of " + which);
                // The range is checked on the plain number, before it is cast to ItemKind.
                if (kindValue < static_cast<uint32_t>(ItemKind::ImageSet) ||
                    kindValue > static_cast<uint32_t>(ItemKind::PointCloud))
                    file.fail(LoadError::UnknownKind, kindAt,
                              "the kind of " + which + " is " + std::to_string(kindValue) + ", not one of 1 to 5");
                const uint64_t lengthAt = file.offset();
                const uint64_t length = file.u64("the payload length of " + which);
                file.requireBytes(length, 1, lengthAt, "the payload of " + which);
                // The item gets a reader of its own, so a damaged size inside it cannot reach into
                // the next section, while `file` moves on to the next header.
                Reader reader = file.checkedPayload(length, which);
                // Comes after the header and payload checks, so sections that were not asked for
                // still go through them; only their fields stay unread.
                if (index >= 0 && static_cast<uint32_t>(index) != i)
                    continue;
                // Kept for the error below, since the reader has moved on by an unknown amount
                // when an allocation fails.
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
            // Asked only after all sections were walked, so damage is reported in preference to a
            // missing item. With 2 items in the file, index 2 fails here and index 1 does not.
            if (index < -1 || (index >= 0 && static_cast<uint32_t>(index) >= count))
                file.fail(LoadError::NoSuchItem, countAt,
                          "item " + std::to_string(index) + " was asked for, the input holds " + std::to_string(count));
            if (!context.unknownComponents.empty())
            {
                std::ostringstream ids;
                int skipped = 0;
                // Every entry has a count of at least 1, so `skipped` is zero only before the
                // first id and can decide about the comma. Ids "a" seen twice and "b" once give 3
                // skipped and the list "a, b".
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
    }

    // Sets up the context, runs parse() and turns a LoadFailure into an empty optional, the reason
    // and one log line. Both outputs are reset first, so nothing from an earlier load remains in
    // them.
    std::optional<OwningDataList> VeltranoFileReader::load(ByteBufferView bytes, int index, LoadError* error,
                                                           std::vector<std::string>* incomplete,
                                                           const std::string& path)
    {
        if (error)
            *error = LoadError::None;
        if (incomplete)
            incomplete->clear();
        const std::string source = path.empty() ? std::string() : " from '" + path + "'";
        ReadContext context;
        if (!path.empty())
        {
            // A bare file name has no parent path, and an empty directory would mean byte input
            // and switch off the lookup beside the file; "." keeps it on.
            context.directory = std::filesystem::path(path).parent_path();
            if (context.directory.empty())
                context.directory = ".";
        }
        try
        {
            OwningDataList items = parse(bytes, index, source, context);
            // Handed over only on success; after a failure the caller's list stays empty, even if
            // warnings had been gathered by then.
            if (incomplete)
                *incomplete = std::move(context.incomplete);
            return items;
        }
        catch (const LoadFailure& failure)
        {
            // Items read before the fault are gone by now, destroyed as the exception left
            // parse(), so a partial list is never returned.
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
