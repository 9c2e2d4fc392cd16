// DICOM writing of recorded image sets: one multi-frame Secondary Capture file per image set (8-bit gray,
// 16-bit gray or 8-bit RGB), the frame timestamps as FrameTimeVector. DCMTK stays inside the source.
#pragma once

#include "Host/data/DataList.h"

#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace DicomFile
    {
        // Writes the image sets of `data`: the first to `path`, later ones to path's stem + "_1.dcm", "_2.dcm",
        // ... Each file is written as name + ".part" and renamed. The files written, the first one first; none,
        // with the reason, when a set has a layout no Secondary Capture class holds, when there is no image set,
        // or when writing fails (no file of the save is left then).
        std::optional<std::vector<std::string>> save(const DataList& data, const std::string& path,
                                                     std::string& reason);
    }
}
