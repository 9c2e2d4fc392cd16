// Internal to Host/file: the checking reader of data files (".vlo", docs/vlo-format.md) behind VeltranoFile's
// loads. A damaged data file is rejected whole; a live image file given instead, or linked from a set, is read by
// VeltranoBinReader, whose damaged frames cost only themselves. May run on any thread.
#pragma once

#include "Host/core/ByteBuffer.h"
#include "Host/data/OwningDataList.h"
#include "Host/file/VeltranoFile.h"

#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    class VeltranoFileReader
    {
    public:
        // VeltranoFile::load of `bytes`. `path`, when not empty, is the file the bytes were read from: the log
        // names it, and links to live image files are looked for relative to its folder.
        static std::optional<OwningDataList> load(ByteBufferView bytes, int index, VeltranoFile::LoadError* error,
                                                  std::vector<std::string>* incomplete, const std::string& path);
    };
}
