#include "Host/file/DicomFile.h"

namespace Veltrano::DicomFile
{
    bool save(const DataList&, const std::string&, std::string& reason)
    {
        reason = "DICOM files cannot be written by this build";
        return false;
    }
}
