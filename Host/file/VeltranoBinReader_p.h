// Internal to Host/file: the reader of live image files (".bin", docs/vlo-format.md), which recovers what it
// can. A wrong magic, version or header section rejects a file; a damaged frame costs that frame only, and a
// file cut off gives its complete frames. Nothing it reads is trusted, so that any input may be fed to it
// (fuzz/VeltranoBinFuzz.cpp); the static functions may run on any thread.
#pragma once

#include "Host/core/ByteBuffer.h"
#include "Host/data/OwningDataList.h"
#include "Host/image/SharedImageSet.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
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

    class VeltranoBinReader
    {
    public:
        // Whether the input is meant as a live image file rather than a data file: the letter that tells the two
        // magics apart. The rest of the magic is checked by read(), so that damage there is named as such.
        static bool isLiveImageFile(ByteBufferView input);

        // Reads the frames of a live image file. Throws VeltranoFormat::LoadFailure when the file is rejected.
        static BinContent read(ByteBufferView input);

        // What a warning about a live image file says after its name, or nothing when all is well: what is wrong
        // and how many of the `expected` frames (of the complete frames, when unknown) were read, `used` of them.
        static std::string problem(const BinContent& content, size_t used, std::optional<size_t> expected);

        // A live image file read on its own: one image set of the frames it holds, and one warning when it is
        // not whole, naming it as `source` (" from 'path'", or empty). The warning goes into `incomplete` too
        // when frames were lost or bytes follow the closing section. Throws as read().
        static OwningDataList load(ByteBufferView input, const std::string& source,
                                   std::vector<std::string>& incomplete);
    };
}
