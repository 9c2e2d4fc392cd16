// TrackingStreamVisualizationAlgorithm: the debounced update of the live set.
#include "Stream/gui/TrackingStreamVisualizationAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/data/DataList.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/thread/Debouncer.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/TrackingStream.h"

#include <initializer_list>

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
        // update() returns at once without a live container, so it is made before anything can
        // request an update.
        createLiveContainer();
        for (ParameterBase* p : std::initializer_list<ParameterBase*>{&p_clearLive, &p_maxFps, &p_bufferSize})
            p->setStoreDefault(false);
        p_maxFps.setRange(0, kMostUpdates);
        p_bufferSize.setRange(0, kLargestBuffer);
        // Made before the two connections below, because their handlers use m_debouncer without
        // testing it.
        m_debouncer = std::make_unique<Debouncer>([this] { update(); }, 15, true);
        // The connection below reports later changes only, so the starting rate is passed on here.
        m_debouncer->setFpsLimit(p_maxFps.value());
        p_maxFps.signalValueChanged.connect(this, [this] { m_debouncer->setFpsLimit(p_maxFps.value()); });
        signalOutputChanged.connect(this, [this] { m_debouncer->run(false); });
    }

    TrackingStreamVisualizationAlgorithm::~TrackingStreamVisualizationAlgorithm()
    {
        stop();
        disconnectAll();
        // Members are destroyed in reverse order of declaration, so the parameters would go before
        // m_debouncer. Resetting it here ends it while the values that update() reads still exist.
        m_debouncer.reset();
    }

    void TrackingStreamVisualizationAlgorithm::compute()
    {
        setStatus(Success);
    }

    void TrackingStreamVisualizationAlgorithm::configure(const Properties* record)
    {
        if (!record)
            return;
        for (ParameterBase* p : std::initializer_list<ParameterBase*>{&p_clearLive, &p_maxFps, &p_bufferSize})
            p->configure(*record);
    }

    void TrackingStreamVisualizationAlgorithm::configuration(Properties* record) const
    {
        if (!record)
            return;
        for (const ParameterBase* p :
             std::initializer_list<const ParameterBase*>{&p_clearLive, &p_maxFps, &p_bufferSize})
            p->configuration(*record);
    }

    // Compares the instrument counts, clears if asked, moves the queued samples, trims, and
    // announces last, so that listeners find the finished set. With 2 live sequences and 3
    // instruments coming in, changed is true, the live set is cleared when p_clearLive is set, and
    // the signal follows the move and the trimming.
    void TrackingStreamVisualizationAlgorithm::update()
    {
        TrackedSharedImageSet* live = liveContainer();
        if (!live)
            return;
        // The count once the frames queued so far are buffered: the sequences they make are the ones the move
        // brings.
        const int inputCount = inputTrackingCount();
        const int liveCount = live->numTracking();
        // Only the number of instruments counts as a change, not which ones they are.
        bool changed = liveCount != inputCount;
        if (changed && p_clearLive.value())
            live->clearTrackings();
        // Comes after the clearing, which would otherwise throw away the samples just moved.
        moveBufferedDataToLiveContainer();
        // A switch that happened between reading the count and the move shows in the moved count.
        if (!changed && live->numTracking() != liveCount)
            changed = true;
        const int bufferSize = p_bufferSize.value();
        if (bufferSize > 0)
        {
            for (int i = 0; i < live->numTracking(); ++i)
            {
                TrackingSequence* sequence = live->tracking(i);
                // The newest sample is the last, so the surplus is taken from the front: with 130
                // samples and a limit of 100, the first 30 go. A limit of 0 skips the trimming
                // altogether.
                if (sequence->size() > bufferSize)
                    sequence->remove(0, sequence->size() - bufferSize);
            }
        }
        if (changed)
            signalTrackingChanged.emitSignal();
    }
} // namespace Veltrano
