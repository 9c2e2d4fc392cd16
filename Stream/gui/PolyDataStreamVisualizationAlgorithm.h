// PolyDataStreamVisualizationAlgorithm: keeps the newest frame of one poly-data stream and announces it on
// signalOutputChanged; its controller (PolyDataStreamVisualizationController) draws it. Frames arrive on the
// producing thread; the newest frame is guarded by a mutex held only to store or copy it.
#pragma once

#include "Host/algorithm/Algorithm.h"
#include "Host/signal/SignalReceiver.h"

#include <memory>
#include <mutex>

namespace Veltrano
{
    class PolyDataStream;
    class PolyDataStreamData;
    class StreamData;

    class PolyDataStreamVisualizationAlgorithm : public Algorithm, public SignalReceiver
    {
    public:
        // Compatible with exactly one item, a PolyDataStream; with `out` the algorithm is made for it.
        static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

        // Follows the stream's frames; a null stream gives an algorithm that never announces anything.
        explicit PolyDataStreamVisualizationAlgorithm(PolyDataStream* stream);
        ~PolyDataStreamVisualizationAlgorithm() override;

        // Nothing to compute: status 0.
        void compute() override;

        // A deep copy of the newest frame; null before the first one.
        std::unique_ptr<PolyDataStreamData> polyDataStreamData() const;

        PolyDataStream* stream() const { return m_stream; }

    private:
        void onStreamData(const std::shared_ptr<const StreamData>& data);

        PolyDataStream* m_stream;
        std::shared_ptr<const PolyDataStreamData> m_newest;  // guarded by m_mutex
        mutable std::mutex m_mutex;
    };
}
