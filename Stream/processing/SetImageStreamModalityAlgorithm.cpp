/*
 * Gives image streams that have no modality a chosen one. createCompatible checks the selection,
 * configure and configuration exchange the choice with a record as an integer, and compute writes
 * it into the streams. The choice starts as MODALITY_NONE, so running compute before choosing
 * leaves such streams as they were.
 */
#include "Stream/processing/SetImageStreamModalityAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/data/DataList.h"
#include "Stream/core/ImageStream.h"

#include <cstdint>

namespace Veltrano
{
    bool SetImageStreamModalityAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        const std::vector<ImageStream*> streams = data.getAll<ImageStream>(Data::KIND_ANY);
        if (data.empty() || streams.size() != data.size())
            return false;
        // One stream that already has a modality refuses the whole selection, so a mixed list is
        // never partly overwritten.
        for (ImageStream* stream : streams)
            if (stream->modality() != Data::MODALITY_NONE)
                return false;
        if (out)
            *out = new SetImageStreamModalityAlgorithm(streams);
        return true;
    }

    SetImageStreamModalityAlgorithm::SetImageStreamModalityAlgorithm(ImageStream* stream)
        : m_streams{stream}
    {
    }

    SetImageStreamModalityAlgorithm::SetImageStreamModalityAlgorithm(std::vector<ImageStream*> streams)
        : m_streams(std::move(streams))
    {
    }

    void SetImageStreamModalityAlgorithm::configure(const Properties* record)
    {
        if (!record)
            return;
        int32_t modality = 0;
        // The member changes only when param reports success. The cast checks no range, and the
        // choices declared in configuration are not consulted here.
        if (record->param("modality", modality))
            m_modality = static_cast<Data::Modality>(modality);
    }

    void SetImageStreamModalityAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        record->setParam("modality", static_cast<int32_t>(m_modality));
        ValueCheck::declareChoices(*record, "modality",
                                   {{Data::MODALITY_NONE, "None"},
                                    {Data::MODALITY_XRAY, "X-Ray"},
                                    {Data::MODALITY_ULTRASOUND, "Ultrasound"},
                                    {Data::MODALITY_VIDEO, "Video"},
                                    {Data::MODALITY_OCT, "OCT"},
                                    {Data::MODALITY_LABEL, "LABEL"}});
    }

    void SetImageStreamModalityAlgorithm::compute()
    {
        for (ImageStream* stream : m_streams)
            if (stream)
                stream->m_modality = m_modality;
        // The status depends on the list's length, not on the writes: a list of nulls changes
        // nothing and still reports Success.
        setStatus(m_streams.empty() ? 2 : Success);
    }
}
