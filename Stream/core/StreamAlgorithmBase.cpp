#include "Stream/core/StreamAlgorithmBase.h"

#include "Host/data/DataGroup.h"
#include "Stream/core/Stream.h"

#include <memory>

namespace Veltrano
{
    StreamAlgorithmBase::~StreamAlgorithmBase()
    {
        disconnectAll();
    }

    DataGroup* StreamAlgorithmBase::dataGroup()
    {
        return nullptr;
    }

    OwningDataList StreamAlgorithmBase::takeOutput()
    {
        if (m_outputTaken)
            return {};
        m_outputTaken = true;
        Stream* handed = stream();
        if (!handed)
            return {};
        handed->signalDeleted.connect(this, &StreamAlgorithmBase::onStreamDeleted);
        OwningDataList output;
        output.add(std::unique_ptr<Data>(handed));
        return output;
    }

    void StreamAlgorithmBase::onStreamDeleted(const Data* deleted)
    {
        // An algorithm that computed again may already hold a newer stream; deleting an older handed-out one
        // must not reset that.
        if (deleted == stream())
            resetStream();
    }
} // namespace Veltrano
