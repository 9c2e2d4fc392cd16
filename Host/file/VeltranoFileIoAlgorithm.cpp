/*
 * Runs one save or load of a data file per compute(), with the constructor used deciding the
 * direction. A failure before or during the transfer leaves the output empty, because compute()
 * clears it first.
 */
#include "Host/file/VeltranoFileIoAlgorithm.h"

#include "Host/file/VeltranoFile.h"

#include <optional>
#include <utility>

namespace Veltrano
{
    VeltranoFileIoAlgorithm::VeltranoFileIoAlgorithm() : IoAlgorithm(0, 0), m_writer(false) {}

    VeltranoFileIoAlgorithm::VeltranoFileIoAlgorithm(const DataList& data)
        : IoAlgorithm(1, 0), m_writer(true), m_data(data)
    {
    }

    VeltranoFileIoAlgorithm::~VeltranoFileIoAlgorithm() = default;

    void VeltranoFileIoAlgorithm::compute()
    {
        m_output = OwningDataList();
        if (location().empty())
        {
            setStatus(Error);
            return;
        }
        VeltranoFile file(location());
        if (m_writer)
        {
            // Only this path files a report, taking the failure text from lastError() while the
            // local file object still exists.
            const bool saved = file.save(m_data);
            reportFile(location(), saved ? FileOutcome::written() : FileOutcome::failed(file.lastError()));
            setStatus(saved ? Success : Error);
            return;
        }
        std::optional<OwningDataList> items = file.load();
        if (!items)
        {
            setStatus(Error);
            return;
        }
        m_output = std::move(*items);
        setStatus(Success);
    }

    OwningDataList VeltranoFileIoAlgorithm::takeOutput()
    {
        OwningDataList out = std::move(m_output);
        // A moved-from list is not guaranteed empty, so the reset makes a second call return
        // nothing.
        m_output = OwningDataList();
        return out;
    }
}
