// DicomFile: multi-frame Secondary Capture files written with DCMTK's dcmdata.
#include "Host/file/DicomFile.h"

#include "Host/core/DateTime.h"
#include "Host/core/Log.h"
#include "Host/data/components/ImageInfoDataComponent.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/tracking/TrackingSequence.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

namespace Veltrano::DicomFile
{
    namespace
    {
        // One row of the layout table. The fields have to agree with each other, because writeSet
        // takes the class, the photometric text, the bit fields and the frame size from the same
        // row. A pixel takes samples * (bits / 8) bytes: 3 for RGB, 2 for 16-bit gray.
        struct Layout
        {
            const char* sopClass;
            const char* photometric;
            int samples;
            int bits;
        };

        // The Secondary Capture class that holds images of this layout; null for any other.
        const Layout* layoutOf(const ImageDescriptor& d)
        {
            // Static, so the pointers returned below stay valid after the call.
            static const Layout grayByte{UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage, "MONOCHROME2", 1, 8};
            static const Layout grayWord{UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, "MONOCHROME2", 1, 16};
            static const Layout rgb{UID_MultiframeTrueColorSecondaryCaptureImageStorage, "RGB", 3, 8};
            // A frame is one 2D plane, so a volume is refused here whatever its pixel type.
            if (d.slices != 1)
                return nullptr;
            if (d.pixelType == PixelType::UByte && d.channels == 1)
                return &grayByte;
            if (d.pixelType == PixelType::UShort && d.channels == 1)
                return &grayWord;
            if (d.pixelType == PixelType::UByte && d.channels == 3)
                return &rgb;
            return nullptr;
        }

        std::string describe(const ImageDescriptor& d)
        {
            std::ostringstream out;
            // std::hex stays on for the rest of the stream, so the pixel type comes last; the
            // sizes and the channel count before it print in decimal.
            out << d.width << " x " << d.height << " x " << d.slices << " images of " << d.channels
                << (d.channels == 1 ? " channel" : " channels") << " of pixel type 0x" << std::hex
                << static_cast<unsigned>(d.pixelType);
            return out.str();
        }

        const char* modalityText(Data::Modality modality)
        {
            // The results are DICOM modality codes. A modality without a case of its own becomes
            // "OT" (other), so a new enumerator is written that way until it gets a line here.
            switch (modality)
            {
            case Data::MODALITY_XRAY: return "DX";
            case Data::MODALITY_CT: return "CT";
            case Data::MODALITY_MR: return "MR";
            case Data::MODALITY_ULTRASOUND: return "US";
            case Data::MODALITY_NM: return "NM";
            default: return "OT";
            }
        }

        std::string newUid()
        {
            // DCMTK writes the UID into this buffer and returns a pointer to it; the conversion to
            // std::string copies the text before the array goes out of scope. A UID has at most 64
            // characters, so 100 leaves room for the terminator.
            char uid[100];
            return dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
        }

        // Checks the set: one layout a class holds, the same for every frame.
        bool check(const SharedImageSet& set, std::string& reason)
        {
            // Has to come first, since get(0) below needs an image. save runs this check on every
            // set before writeSet, which reads image 0 and dereferences layoutOf without testing
            // either again.
            if (set.size() == 0)
            {
                reason = "the image set '" + set.name() + "' holds no image";
                return false;
            }
            const ImageDescriptor first = set.get(0)->descriptor();
            if (!layoutOf(first))
            {
                reason = "the image set '" + set.name() + "' holds " + describe(first) +
                         "; DICOM Secondary Capture takes 8-bit or 16-bit gray and 8-bit RGB images only";
                return false;
            }
            // The file has a single set of rows, columns, samples and bits for all frames, so one
            // differing image makes the whole set unwritable. The index in the message counts from
            // 0.
            for (int i = 1; i < set.size(); ++i)
            {
                const ImageDescriptor d = set.get(i)->descriptor();
                if (d.pixelType != first.pixelType || d.width != first.width || d.height != first.height ||
                    d.channels != first.channels || d.slices != first.slices)
                {
                    reason = "image " + std::to_string(i) + " of the image set '" + set.name() +
                             "' differs in layout from the first";
                    return false;
                }
            }
            return true;
        }

        // Turns a DCMTK condition into a bool and a message. On success `reason` is left alone, so
        // calls can be chained with ||: the chain stops at the first failure and keeps that
        // failure's text.
        bool ok(OFCondition condition, const std::string& what, std::string& reason)
        {
            if (condition.good())
                return true;
            reason = what + ": " + condition.text();
            return false;
        }

        bool writeFile(DcmFileFormat& file, const std::string& temporary, std::string& reason);

        // Writes the set into `path` + ".part".
        bool writeSet(const SharedImageSet& set, const std::string& path, const std::string& studyUid,
                      int seriesNumber, std::string& reason)
        {
            // Relies on check having passed for this set: there is an image 0, its layout is in
            // the table, and the other images match it.
            const ImageDescriptor d = set.get(0)->descriptor();
            const Layout& layout = *layoutOf(d);
            const DateTime::TimePoint now;
            std::string date = now.formatDateDicom(), time = now.formatTimeDicom(), zone = now.timezone();
            // When the set carries its own date, time and zone, they replace the current ones for
            // the study attributes. The content date and time further down still come from `now`,
            // the moment of writing.
            if (const auto* info = set.components().get<ImageInfoDataComponent>())
            {
                date = info->date();
                time = info->time();
                zone = info->timezone();
            }

            DcmFileFormat file;
            DcmDataset& ds = *file.getDataset();
            const std::string sopUid = newUid();
            // The values are std::string so that temporaries such as newUid() and std::to_string()
            // live until the loop below has inserted them. "ISO_IR 192" declares the texts to be
            // UTF-8, so the set's name has to be UTF-8 too. The study UID comes from the caller
            // while the series UID is new on each call: every image set becomes its own series of
            // the shared study, with one instance numbered 1.
            std::vector<std::pair<DcmTagKey, std::string>> texts = {
                {DCM_SpecificCharacterSet, "ISO_IR 192"},
                {DCM_SOPClassUID, layout.sopClass},
                {DCM_SOPInstanceUID, sopUid},
                {DCM_StudyDate, date},
                {DCM_StudyTime, time},
                {DCM_ContentDate, now.formatDateDicom()},
                {DCM_ContentTime, now.formatTimeDicom()},
                {DCM_TimezoneOffsetFromUTC, zone},
                {DCM_AccessionNumber, ""},
                {DCM_Modality, modalityText(set.modality())},
                {DCM_ConversionType, "WSD"},
                {DCM_Manufacturer, ""},
                {DCM_ReferringPhysicianName, ""},
                {DCM_SeriesDescription, set.name()},
                {DCM_Laterality, ""},
                {DCM_PatientName, ""},
                {DCM_PatientID, ""},
                {DCM_PatientBirthDate, ""},
                {DCM_PatientSex, ""},
                {DCM_StudyInstanceUID, studyUid},
                {DCM_SeriesInstanceUID, newUid()},
                {DCM_StudyID, ""},
                {DCM_SeriesNumber, std::to_string(seriesNumber)},
                {DCM_InstanceNumber, "1"},
                {DCM_PatientOrientation, ""},
                {DCM_BurnedInAnnotation, "NO"},
                {DCM_PhotometricInterpretation, layout.photometric},
                {DCM_NumberOfFrames, std::to_string(set.size())},
            };
            // Stops at the first attribute DCMTK rejects and names it in the reason. Nothing is on
            // disk yet, so returning needs no cleanup.
            for (const auto& [tag, value] : texts)
                if (!ok(ds.putAndInsertString(tag, value.c_str()), "setting " + std::string(DcmTag(tag).getTagName()),
                        reason))
                    return false;
            // Gray images get an identity rescale (value * 1 + 0, type "US" for unspecified), so
            // readers see the stored numbers. Colour images get planar configuration 0 instead,
            // which says the samples are interleaved as RGBRGB.
            if (layout.samples == 1)
            {
                for (const auto& [tag, value] :
                     std::vector<std::pair<DcmTagKey, const char*>>{{DCM_RescaleIntercept, "0"},
                                                                    {DCM_RescaleSlope, "1"},
                                                                    {DCM_RescaleType, "US"},
                                                                    {DCM_PresentationLUTShape, "IDENTITY"}})
                    if (!ok(ds.putAndInsertString(tag, value), "setting the rescale", reason))
                        return false;
            }
            else if (!ok(ds.putAndInsertUint16(DCM_PlanarConfiguration, 0), "setting the planar configuration", reason))
                return false;
            // All allocated bits are used, and the high bit counts from 0: 16 bits give high bit
            // 15, 8 bits give 7. Pixel representation 0 means unsigned, which fits the UByte and
            // UShort types layoutOf lets through.
            if (!ok(ds.putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(layout.samples)), "samples", reason) ||
                !ok(ds.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(d.height)), "rows", reason) ||
                !ok(ds.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(d.width)), "columns", reason) ||
                !ok(ds.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(layout.bits)), "bits", reason) ||
                !ok(ds.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(layout.bits)), "bits", reason) ||
                !ok(ds.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(layout.bits - 1)), "bits", reason) ||
                !ok(ds.putAndInsertUint16(DCM_PixelRepresentation, 0), "pixel representation", reason))
                return false;

            // The frame timestamps (seconds) as the increments in milliseconds that FrameTimeVector holds.
            std::ostringstream increments;
            // The default of 6 digits would round long increments. Ten digits still fit the 16
            // characters a DICOM decimal string may have, even with sign, point and exponent:
            // -1.234567891e-05 is exactly 16.
            increments.precision(10);
            // A backslash separates the values of a DICOM attribute. The first frame has no
            // predecessor and gets 0, so there are as many values as frames: timestamps 0, 0.04
            // and 0.1 s give 0\40\60.
            for (int i = 0; i < set.size(); ++i)
                increments << (i ? "\\" : "") << (i ? (set.timestamp(i) - set.timestamp(i - 1)) * 1000.0 : 0.0);
            // A single frame has no increments: the classes forbid the pointer then.
            if (set.size() > 1 &&
                (!ok(ds.putAndInsertString(DCM_FrameTimeVector, increments.str().c_str()), "frame times", reason) ||
                 !ok(ds.putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTimeVector), "frame pointer", reason)))
                return false;

            // The cast comes first so that the product is computed in size_t and not in int. A 640
            // x 480 RGB frame takes 640 * 480 * 3 * 1 = 921600 bytes, a 16-bit gray one 614400.
            // The buffer below holds all frames back to back, so saving needs memory for a second
            // copy of the set.
            const size_t frameBytes = static_cast<size_t>(d.width) * d.height * layout.samples * (layout.bits / 8);
            std::vector<uint8_t> pixels(frameBytes * static_cast<size_t>(set.size()));
            for (int i = 0; i < set.size(); ++i)
            {
                // The shared pointer keeps the pixels alive during the copy. The size has to match
                // exactly, because memcpy reads frameBytes from it: an image with padding or of
                // another size is refused, not cut.
                std::shared_ptr<MemImage> mem = set.get(i)->sharedMem();
                if (!mem || mem->storageSize() != frameBytes)
                {
                    reason = "image " + std::to_string(i) + " of '" + set.name() + "' has no memory form";
                    return false;
                }
                std::memcpy(pixels.data() + frameBytes * static_cast<size_t>(i), mem->rawPointer(), frameBytes);
            }
            // The count is in elements, not bytes, hence the division by 2 for words. Handing
            // 16-bit pixels over as words lets DCMTK take care of the byte order when it writes.
            const OFCondition stored =
                layout.bits == 16
                    ? ds.putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(pixels.data()),
                                                 static_cast<unsigned long>(pixels.size() / 2))
                    : ds.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
            if (!ok(stored, "setting the pixels", reason))
                return false;

            // The disk is touched only in this last step, and writeFile removes its own file when
            // it fails, so a failed writeSet leaves no ".part" of this set behind.
            return writeFile(file, path + ".part", reason);
        }

        // Writes the file whole or reports why not. DCMTK's own saveFile leaves the last buffered bytes to the
        // stream's close, whose failure it does not see (a disk that fills there gives a cut file and success):
        // the stream is given a FILE of ours, flushed and checked before the stream closes it.
        bool writeFile(DcmFileFormat& file, const std::string& temporary, std::string& reason)
        {
            // "wb" empties a ".part" left over under the same name.
            std::FILE* out = std::fopen(temporary.c_str(), "wb");
            if (!out)
            {
                reason = "writing '" + temporary + "' failed: " + std::strerror(errno);
                return false;
            }
            OFCondition written;
            int error = 0;
            {
                // The inner block ends the stream, and with it closes the file, before the removal
                // below; some platforms refuse to delete an open file.
                DcmOutputFileStream stream(out); // closes `out`
                DcmWriteCache cache;
                written = stream.status();
                if (written.good())
                {
                    // DCMTK needs transferInit before a write and transferEnd after it, as both
                    // reset the transfer state of the elements.
                    file.transferInit();
                    written = file.write(stream, EXS_LittleEndianExplicit, EET_UndefinedLength, &cache, EGL_recalcGL);
                    file.transferEnd();
                }
                // The order matters: the first flush moves DCMTK's buffered bytes into the FILE,
                // the second moves the FILE's buffer to the system. Only after both does ferror
                // cover the whole content.
                stream.flush();
                if (std::fflush(out) != 0 || std::ferror(out))
                    error = errno ? errno : EIO;
            }
            // A DCMTK error takes precedence. This message is set only when `written` is good, and
            // then ok() leaves it in place; otherwise ok() supplies DCMTK's text.
            if (written.good() && error != 0)
                reason = "writing '" + temporary + "' failed: " + std::strerror(error);
            if (!ok(written, "writing '" + temporary + "'", reason) || error != 0)
            {
                // The overload with an error code does not throw, so a failed removal cannot
                // displace the reason already set.
                std::error_code ignored;
                std::filesystem::remove(temporary, ignored);
                return false;
            }
            return true;
        }
    }

    namespace
    {
        // The files a save writes for `data` at `path`, the first one first: one per image set.
        std::vector<std::string> fileNames(const DataList& data, const std::string& path)
        {
            // With three image sets and /out/scan.dcm the names are /out/scan.dcm, /out/scan_1.dcm
            // and /out/scan_2.dcm. Other items are skipped without using up a number. The first
            // name keeps the extension it was given; later ones get ".dcm".
            const std::filesystem::path first(path);
            std::vector<std::string> names;
            for (const Data* item : data)
                if (dynamic_cast<const SharedImageSet*>(item))
                    names.push_back(names.empty() ? path
                                                  : (first.parent_path() / (first.stem().string() + "_" +
                                                                            std::to_string(names.size()) + ".dcm"))
                                                        .string());
            return names;
        }
    }

    std::optional<std::vector<std::string>> save(const DataList& data, const std::string& path, std::string& reason)
    {
        // Borrowed pointers in the order of `data`. fileNames walks the same list with the same
        // cast, so sets[i] belongs to names[i]; a change to one filter has to be made in the
        // other.
        std::vector<const SharedImageSet*> sets;
        int sequences = 0;
        for (const Data* item : data)
        {
            if (const auto* set = dynamic_cast<const SharedImageSet*>(item))
            {
                sets.push_back(set);
                if (const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(set))
                    sequences += tracked->numTracking();
            }
            else if (dynamic_cast<const TrackingSequence*>(item))
                ++sequences;
        }
        if (sets.empty())
        {
            reason = "there is no image set to write as DICOM";
            return std::nullopt;
        }
        // All sets are checked before the first is written, so an unsuitable third set is refused
        // without the work of writing two files.
        for (const SharedImageSet* set : sets)
            if (!check(*set, reason))
                return std::nullopt;
        if (sequences > 0)
            VELTRANO_LOG(3, "Core.BackgroundExporter",
                         "DICOM files hold no tracking: " << sequences << " tracking sequence"
                                                          << (sequences == 1 ? " is" : "s are") << " left out of "
                                                          << path << ".");
        // Generated once per save, which ties the files together as one study.
        const std::string studyUid = newUid();
        // Every file is written beside its name first and all take their names only once all are whole: a save
        // that fails leaves none of its files, and no older file under their names is lost.
        const std::vector<std::string> names = fileNames(data, path);
        // Removes the first `count` names with the suffix added; an empty suffix means the final
        // files. Failures are ignored, so a file that is already gone does no harm.
        auto removeAll = [&names](const std::string& suffix, size_t count)
        {
            std::error_code ignored;
            for (size_t k = 0; k < count; ++k)
                std::filesystem::remove(names[k] + suffix, ignored);
        };
        for (size_t i = 0; i < sets.size(); ++i)
        {
            if (!writeSet(*sets[i], names[i], studyUid, static_cast<int>(i) + 1, reason))
            {
                // Only the files before i: writeSet has already cleaned up after the set that
                // failed. Series numbers start at 1, hence the i + 1 above.
                removeAll(".part", i);
                return std::nullopt;
            }
        }
        for (size_t i = 0; i < names.size(); ++i)
        {
            std::error_code ec;
            std::filesystem::rename(names[i] + ".part", names[i], ec);
            if (ec)
            {
                reason = "renaming '" + names[i] + ".part' failed: " + ec.message();
                removeAll("", i);
                std::error_code ignored;
                // Starts at i, because the file whose rename failed still has its ".part" name, as
                // do those after it; the earlier ones have given theirs up.
                for (size_t k = i; k < names.size(); ++k)
                    std::filesystem::remove(names[k] + ".part", ignored);
                return std::nullopt;
            }
        }
        return names;
    }
}
