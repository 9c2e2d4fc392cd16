// VeltranoFileIoAlgorithm: reads or writes one native data file (".vlo", see VeltranoFile) as a host algorithm.
// Built on a list it writes that list (an empty one too: a file of no items) to its location; built without one
// it reads the file at its location, and takeOutput() hands over what was read. Status 0 on success, 1 on
// failure (the reason is VeltranoFile's one error line); a writer tells its file report of the file, or of why
// it could not write it. The items of the list must outlive compute(). One thread at a time.
#pragma once

#include "Host/algorithm/IoAlgorithm.h"
#include "Host/data/DataList.h"
#include "Host/data/OwningDataList.h"

namespace Veltrano
{
    class VeltranoFileIoAlgorithm : public IoAlgorithm
    {
    public:
        // A reader.
        VeltranoFileIoAlgorithm();
        // A writer of these items.
        explicit VeltranoFileIoAlgorithm(const DataList& data);
        ~VeltranoFileIoAlgorithm() override;

        // Writes or reads the file at location(). An empty location fails.
        void compute() override;
        // What the last read produced, once; empty for a writer.
        OwningDataList takeOutput() override;

    private:
        bool m_writer;
        DataList m_data;
        OwningDataList m_output;
    };
}
