// TrackingStreamPropertiesAlgorithm: the registration matrix, the per-instrument calibrations and the main
// instrument of one tracking stream, as one configuration record. Configuring applies the record to the stream
// at once; computing does nothing more. GUI thread.
#pragma once

#include "Host/algorithm/Algorithm.h"

namespace Veltrano
{
    class TrackingStream;

    class TrackingStreamPropertiesAlgorithm : public Algorithm
    {
    public:
        explicit TrackingStreamPropertiesAlgorithm(TrackingStream* stream);
        ~TrackingStreamPropertiesAlgorithm() override;

        // Exactly one item, a tracking stream.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        TrackingStream* trackingStream() const { return m_stream; }

        void compute() override;
        // "registration" sets the matrix; the calibrations are always replaced (by those of
        // "Components/InstrumentCalibrationDataComponent", or by none); "mainInstrument" chooses the main one.
        void configure(const Properties* record) override;
        void configuration(Properties* record) const override;

    private:
        TrackingStream* m_stream;
    };
} // namespace Veltrano
