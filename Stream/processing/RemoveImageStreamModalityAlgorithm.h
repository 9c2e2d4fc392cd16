// RemoveImageStreamModalityAlgorithm: resets image streams to no modality, writing it directly and emitting
// nothing. The streams are not owned and must outlive the algorithm.
#pragma once

#include "Host/algorithm/Algorithm.h"

#include <vector>

namespace Veltrano
{
    class DataList;
    class ImageStream;

    class RemoveImageStreamModalityAlgorithm : public Algorithm
    {
    public:
        // True when the list is not empty, every item is an image stream and at least one has a modality; with
        // `out` it stores a new algorithm on all of them, in list order.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        explicit RemoveImageStreamModalityAlgorithm(ImageStream* stream);
        explicit RemoveImageStreamModalityAlgorithm(std::vector<ImageStream*> streams);

        // Writes no modality into every non-null stream. Status 0, or 2 for an empty list.
        void compute() override;

    private:
        std::vector<ImageStream*> m_streams;
    };
}
