/*
 * Clears the modality of a selection of image streams. createCompatible checks the selection and
 * can build the algorithm on it; compute then writes through the stream pointers kept since
 * construction.
 */
#include "Stream/processing/RemoveImageStreamModalityAlgorithm.h"

#include "Host/data/DataList.h"
#include "Stream/core/ImageStream.h"

namespace Veltrano
{
    bool RemoveImageStreamModalityAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        const std::vector<ImageStream*> streams = data.getAll<ImageStream>(Data::KIND_ANY);
        // A count that differs from the selection's means some item is no image stream: two
        // streams and one other item give 2 against 3, which is refused.
        if (data.empty() || streams.size() != data.size())
            return false;
        bool anyModality = false;
        for (ImageStream* stream : streams)
            anyModality = anyModality || stream->modality() != Data::MODALITY_NONE;
        if (!anyModality)
            return false;
        if (out)
            *out = new RemoveImageStreamModalityAlgorithm(streams);
        return true;
    }

    RemoveImageStreamModalityAlgorithm::RemoveImageStreamModalityAlgorithm(ImageStream* stream)
        : m_streams{stream}
    {
    }

    RemoveImageStreamModalityAlgorithm::RemoveImageStreamModalityAlgorithm(std::vector<ImageStream*> streams)
        : m_streams(std::move(streams))
    {
    }

    void RemoveImageStreamModalityAlgorithm::compute()
    {
        for (ImageStream* stream : m_streams)
            if (stream)
                stream->m_modality = Data::MODALITY_NONE;
        // Null entries still count here, so a list holding one null pointer ends with Success.
        setStatus(m_streams.empty() ? 2 : Success);
    }
}
