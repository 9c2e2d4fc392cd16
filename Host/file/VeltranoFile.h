// The host's native data file (".vlo"): writes a list of image sets, tracked image sets, tracking sequences,
// meshes and point clouds into bytes or a file, and reads them back. docs/vlo-format.md is the layout.
// Version 2 adds the sets' properties, components and tracking, compressed images and sets linked to their
// live image file; version 1 is written whenever no item needs more.
// Reading trusts nothing: every size is checked against the bytes that remain before anything is allocated,
// so no allocation exceeds the input's size by more than a constant, and a damaged data file gives an empty
// result with one error line (damaged frames of a live image file cost only themselves, see load). An object
// is used by one thread at a time; the static load may run anywhere.
#pragma once

#include "Host/core/ByteBuffer.h"
#include "Host/core/NotCopyable.h"
#include "Host/data/DataList.h"
#include "Host/data/OwningDataList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Veltrano
{
    class VeltranoFile : public Utils::NotCopyable
    {
    public:
        // Why a load was rejected; the texts in reasonText() are those of the log line.
        enum class LoadError
        {
            None,
            CannotRead,       // the file could not be opened or read
            BadMagic,         // not a Veltrano data file
            UnknownVersion,   // a format version this reader does not know
            Truncated,        // a field runs past the end of the input or of its section
            SizeExceedsInput, // a length or count needs more bytes than remain
            CrcMismatch,      // a section's payload does not match its CRC-32
            UnknownKind,      // a section kind this reader does not know
            InvalidValue,     // a field outside its range (pixel type, size, flag, index)
            TrailingBytes,    // bytes left over after a payload's last field or after the last section
            NoSuchItem,       // the requested item index is not in the file
            OutOfMemory,      // the sizes are plausible but the memory could not be had
        };
        static std::string_view reasonText(LoadError error);

        // Reads and writes `bytes`, which must outlive this object. save() replaces its whole content.
        explicit VeltranoFile(std::vector<uint8_t>& bytes);
        // Reads and writes the file at `path` (created or replaced by save()).
        explicit VeltranoFile(std::string path);

        // Writes every item of `data`, in order. False, with one error line and the target left as it was, when
        // an item is null, of a kind the format does not hold (streams, say), or an image that has no
        // main-memory form and cannot get one. Images held on the GPU are synced to main memory first.
        // A live-exported set whose older frames share the first frame's memory is written as a link to its
        // live image file ("liveRecordingPath"), without pixels. A file is written as the items are serialized,
        // into `path` + ".part" renamed at the end, so the memory it takes does not grow with the items' size.
        bool save(DataList data);
        // Stores 8-bit 2D images of 1 to 4 channels FFV1-compressed from the next save on.
        void setCompression(bool compress) { m_compress = compress; }
        // From the next save on, writes the state of a recording still being written: an image set without
        // images that names its live image file ("liveRecordingPath") becomes an open link, whose frames are
        // every frame that file holds when it is read (the reader says the recording was cut off).
        void setRecordingInProgress(bool inProgress) { m_inProgress = inProgress; }
        // From the next save on, a file save returns once the file and its name are on the disk (fsync of the
        // file and of its folder), so that a power loss after it finds this file whole, or the one it replaced.
        void setDurable(bool durable) { m_durable = durable; }
        // Why the last save failed; empty after a successful one.
        const std::string& lastError() const { return m_error; }

        // Reads the vector or file this object was built over; see the static loads.
        std::optional<OwningDataList> load(int index = -1, LoadError* error = nullptr,
                                           std::vector<std::string>* incomplete = nullptr) const;

        // Reads items from `bytes`. index -1 reads every item; index n >= 0 reads only item n (the whole input is
        // still checked). An empty optional, with one error line in category "VeltranoFile" giving the offset
        // and the reason, when the input is damaged or item n does not exist; `error`, when given, receives the
        // reason (None on success).
        // A live image file, or a set linked to one, gives the frames that could be read: a damaged frame costs
        // only itself, with one warning. `incomplete`, when given, receives that warning for every live image
        // file whose frames could not all be read, and for every set of a recording that was cut off before it
        // was saved (its frames are those its live image file holds), so that the caller can tell the load was
        // not whole.
        static std::optional<OwningDataList> load(ByteBufferView bytes, int index = -1, LoadError* error = nullptr,
                                                  std::vector<std::string>* incomplete = nullptr);
        // The same for bytes read from the file at `path`, which the log names. A link to a live image file is
        // looked for at its stored path, then at that path relative to the file's folder, then under its file
        // name beside the file; an info line names the file used when it is not the stored one.
        static std::optional<OwningDataList> load(ByteBufferView bytes, const std::string& path, int index = -1,
                                                  LoadError* error = nullptr,
                                                  std::vector<std::string>* incomplete = nullptr);

    private:
        std::vector<uint8_t>* m_bytes = nullptr;
        std::string m_path;
        bool m_compress = false;
        bool m_inProgress = false;
        bool m_durable = false;
        std::string m_error;
    };
}
