// SetImageStreamModalityAlgorithm: gives image streams without a modality the configured one. It writes the
// stream's modality directly, emitting nothing; a later frame whose focused image carries a modality of its own
// overrides it (the last write wins). The streams are not owned and must outlive the algorithm.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/data/Data.h"

#include <vector>

namespace Veltrano
{
    class DataList;
    class ImageStream;

    class SetImageStreamModalityAlgorithm : public Algorithm
    {
    public:
        // True when the list is not empty, every item is an image stream and none has a modality; with `out`
        // it stores a new algorithm on all of them, in list order.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        explicit SetImageStreamModalityAlgorithm(ImageStream* stream);
        explicit SetImageStreamModalityAlgorithm(std::vector<ImageStream*> streams);

        // Stored as given, also values the parameter does not offer.
        void setModality(Data::Modality modality) { m_modality = modality; }
        Data::Modality modality() const { return m_modality; }

        // "modality", an integer; absent or not an integer: unchanged. Null does nothing.
        void configure(const Properties* record) override;
        // "modality" with its choices (the offered modalities and their labels). Null does nothing.
        void configuration(Properties* record) const override;

        // Writes the modality into every non-null stream. Status 0, or 2 for an empty list.
        void compute() override;

    private:
        std::vector<ImageStream*> m_streams;
        Data::Modality m_modality = Data::MODALITY_NONE;
    };
}
