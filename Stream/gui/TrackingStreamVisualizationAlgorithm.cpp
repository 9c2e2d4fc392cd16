// TrackingStreamVisualizationAlgorithm: the debounced update of the live set.
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/data/DataList.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/thread/Debouncer.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/TrackingStream.h"

#include <algorithm>

namespace Veltrano
{
    namespace
    {
        // Updates a second at most (as a source's frames can come) and tracking samples kept (as the panel's box
        // offers).
        constexpr int kMostUpdates = 1000;
        constexpr int kLargestBuffer = 99999;
    }

    bool TrackingStreamVisualizationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (data.size() != 1)
            return false;
        auto* stream = dynamic_cast<TrackingStream*>(data[0]);
        if (!stream)
            return false;
        if (out)
            *out = new TrackingStreamVisualizationAlgorithm(stream);
        return true;
    }

    TrackingStreamVisualizationAlgorithm::TrackingStreamVisualizationAlgorithm(TrackingStream* stream)
        : LiveStreamProcessingAlgorithm({stream}, false, false)
    {
        createLiveContainer();
        m_debouncer = std::make_unique<Debouncer>([this] { update(); }, 15, true);
        m_debouncer->setFpsLimit(m_trackingMaxFps);
        signalOutputChanged.connect(this, [this] { m_debouncer->run(false); });
    }

    TrackingStreamVisualizationAlgorithm::~TrackingStreamVisualizationAlgorithm()
    {
        stop();
        disconnectAll();
        m_debouncer.reset();
    }

    void TrackingStreamVisualizationAlgorithm::compute()
    {
        setStatus(Success);
    }

    void TrackingStreamVisualizationAlgorithm::configure(const Properties* given)
    {
        if (!given)
            return;
        const Properties checked = withoutRefusedValues(*given, "TrackingStreamVisualizationAlgorithm");
        const Properties* record = &checked;
        record->param("clearLiveOnTrackingChanged", m_clearLiveOnTrackingChanged);
        int fps = m_trackingMaxFps;
        if (record->param("trackingMaxFPS", fps))
            setTrackingUpdateFPS(fps);
        int size = m_trackingBufferSize;
        if (record->param("trackingBufferSize", size))
            setTrackingBufferSize(size);
    }

    void TrackingStreamVisualizationAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        record->setParam("clearLiveOnTrackingChanged", m_clearLiveOnTrackingChanged);
        record->setParam("trackingMaxFPS", m_trackingMaxFps);
        record->setParam("trackingBufferSize", m_trackingBufferSize);
        // 0: no limit.
        ValueCheck::declareRange(*record, "trackingMaxFPS", 0, kMostUpdates);
        ValueCheck::declareRange(*record, "trackingBufferSize", 0, kLargestBuffer);
    }

    void TrackingStreamVisualizationAlgorithm::setTrackingUpdateFPS(int fps)
    {
        fps = std::clamp(fps, 0, kMostUpdates);
        m_trackingMaxFps = fps;
        if (m_debouncer)
            m_debouncer->setFpsLimit(fps);
    }

    void TrackingStreamVisualizationAlgorithm::setTrackingBufferSize(int size)
    {
        m_trackingBufferSize = std::clamp(size, 0, kLargestBuffer);
    }

    void TrackingStreamVisualizationAlgorithm::update()
    {
        TrackedSharedImageSet* live = liveContainer();
        if (!live)
            return;
        // The count once the frames queued so far are buffered: the sequences they make are the ones the move
        // brings.
        const int inputCount = inputTrackingCount();
        const int liveCount = live->numTracking();
        bool changed = liveCount != inputCount;
        if (changed && m_clearLiveOnTrackingChanged)
            live->clearTrackings();
        moveBufferedDataToLiveContainer();
        // A switch that happened between reading the count and the move shows in the moved count.
        if (!changed && live->numTracking() != liveCount)
            changed = true;
        if (m_trackingBufferSize > 0)
        {
            for (int i = 0; i < live->numTracking(); ++i)
            {
                TrackingSequence* sequence = live->tracking(i);
                if (sequence->size() > m_trackingBufferSize)
                    sequence->remove(0, sequence->size() - m_trackingBufferSize);
            }
        }
        if (changed)
            signalTrackingChanged.emitSignal();
    }
} // namespace Veltrano
