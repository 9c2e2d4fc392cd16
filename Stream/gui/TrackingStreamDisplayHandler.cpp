// TrackingStreamDisplayHandler: the records, the frame receiver and the debounced update.
#include "Stream/gui/TrackingStreamDisplayHandler.h"

#include "Host/gui/view/GlView.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/View.h"
#include "Host/signal/SignalBlocker.h"
#include "Host/thread/Debouncer.h"
#include "Host/tracking/TrackingSequence.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"
#include "Stream/gui/TrackingStreamDisplayOptions.h"
#include "Stream/gui/TrackingStreamDisplayOptionsWidget.h"

#include <algorithm>
#include <vector>

namespace Veltrano
{
    using Record = TrackingStreamDisplayHandler::ViewAndGlSequences;

    // The Data address is taken while the stream is whole; onDataDeleted() later compares it
    // without touching the stream.
    Record::ViewAndGlSequences(TrackingStream* stream)
        : m_stream(stream), m_dataKey(static_cast<const Data*>(stream))
    {
        // The debouncer must exist before the connection is made, because a frame may arrive at
        // once and onFrame() uses it.
        m_debouncer = std::make_unique<Debouncer>([this] { moveCacheToTrackingSequences(); }, 15, true);
        m_stream->signalStreamData.connect(this, [this](std::shared_ptr<const StreamData> data) { onFrame(data); });
    }

    Record::~ViewAndGlSequences()
    {
        // No frame receiver runs or starts after this: the data signal waits for a running emission.
        disconnectAll();
        // removeView() erases from m_views, so the loop runs over a copy. The views hold raw
        // pointers to the drawn objects, which must therefore leave them before the sequences are
        // destroyed.
        const std::set<GUI::View*> views = m_views;
        for (GUI::View* view : views)
            removeView(*view);
        m_frames.clear();
        m_takenFrames.clear();
        // These entries point at the queues inside m_poseCache, so they go before it.
        m_queueByPosition.clear();
        m_poseCache.clear();
        m_debouncer.reset();
        // Each drawn object was built on a raw pointer to its sequence and is destroyed first.
        m_glSequences.clear();
        m_sequences.clear();
    }

    // Adds what exists so far; sequences created later find the view through m_views. The caller
    // makes sure that the view is not in the set yet and has a GL view.
    void Record::addView(GUI::View& view)
    {
        for (auto& [id, gl] : m_glSequences)
        {
            view.glView()->addObject(gl.get());
            gl->isLive = true;
        }
        m_views.insert(&view);
    }

    // May be called for a view this record does not show, since onViewDeleted() asks every record;
    // the erase then finds nothing.
    void Record::removeView(GUI::View& view)
    {
        for (auto& [id, gl] : m_glSequences)
            view.glView()->removeObject(gl.get());
        m_views.erase(&view);
    }

    // Affects an instrument that already has a sequence and does nothing for others. A sequence
    // created later starts with the stream's shared options.
    void Record::setDisplayOptions(const std::string& instrumentId, GlTrackingSequence::DisplayOptions* options)
    {
        if (GlTrackingSequence* gl = glSequence(instrumentId))
            gl->setCustomDisplayOptions(options);
    }

    TrackingSequence* Record::sequence(const std::string& instrumentId) const
    {
        auto it = m_sequences.find(instrumentId);
        return it == m_sequences.end() ? nullptr : it->second.get();
    }

    GlTrackingSequence* Record::glSequence(const std::string& instrumentId) const
    {
        auto it = m_glSequences.find(instrumentId);
        return it == m_glSequences.end() ? nullptr : it->second.get();
    }

    void Record::onFrame(const std::shared_ptr<const StreamData>& data)
    {
        if (!dynamic_cast<const TrackingStreamData*>(data.get()))
            return;
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Read before the push: of three frames arriving between two updates, the first
            // requests the update and the other two just join the queue.
            first = m_frames.empty();
            m_frames.push_back(std::static_pointer_cast<const TrackingStreamData>(data));
        }
        // The update takes the queue whole, so the frame after it finds the queue empty and requests again.
        if (first)
            m_debouncer->run(false);
    }

    // Sorts the waiting frames into one pose queue per instrument ID. The lock covers just the
    // swap, so the producer does not wait while the poses are copied.
    void Record::takeFrames()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_takenFrames was left empty by the previous call, so the swap hands the producer an
            // empty queue.
            m_takenFrames.swap(m_frames);
        }
        for (const auto& frame : m_takenFrames)
        {
            const std::vector<TrackingInstrument> instruments = frame->instruments();
            if (m_queueByPosition.size() < instruments.size())
                m_queueByPosition.resize(instruments.size(), {std::string(), nullptr});
            for (size_t i = 0; i < instruments.size(); ++i)
            {
                const TrackingInstrument& instrument = instruments[i];
                auto& [id, queue] = m_queueByPosition[i];
                // Instruments usually keep their position from frame to frame, so the lookup by ID
                // is needed only when the ID at a position changes. The stored pointers stay
                // usable because updates empty the queues but do not erase entries from
                // m_poseCache.
                if (!queue || id != instrument.id.ID())
                {
                    id = instrument.id.ID();
                    queue = &m_poseCache[id];
                }
                queue->push_back(Pose{instrument.matrix, static_cast<double>(instrument.timestamp), instrument.quality});
            }
        }
        m_takenFrames.clear();
    }

    // Runs in two passes. The first moves the queued poses into the sequences, creating those that
    // are missing; the second goes over all sequences, drops those whose instrument left the
    // stream and brings matrix and calibration up to date.
    void Record::moveCacheToTrackingSequences()
    {
        TrackingStreamDisplayOptions& options = m_stream->components().getOrCreate<TrackingStreamDisplayOptions>();
        takeFrames();
        for (auto& [id, queue] : m_poseCache)
        {
            if (queue.empty())
                continue;
            TrackingSequence* sequence = this->sequence(id);
            if (!sequence)
            {
                auto created = std::make_unique<TrackingSequence>(id, TrackerID(id, "", ""));
                sequence = created.get();
                m_sequences.emplace(id, std::move(created));
                auto gl = std::make_unique<GlTrackingSequence>(sequence);
                gl->setCustomDisplayOptions(&options.glOptions());
                // Views added before this instrument first appeared get its object here; addView()
                // serves those that come later.
                for (GUI::View* view : m_views)
                    view->glView()->addObject(gl.get());
                m_glSequences.emplace(id, std::move(gl));
            }
            // Adding poses would announce a change for each of them. The second pass emits
            // signalChanged once per sequence instead.
            SignalBlocker blockChanges(sequence->signalChanged);
            const auto history = options.trackingHistory.value();
            if (history == TrackingStreamDisplayOptions::NoHistory)
            {
                const Pose newest = queue.back();
                queue.clear();
                if (sequence->size() > 0)
                {
                    // Keeps entry 0 and overwrites it: with four entries, three are removed from
                    // index 1 on. This also shortens a sequence gathered while a history was kept.
                    sequence->remove(1, sequence->size() - 1);
                    // Without a valid quality the old position stays, while timestamp and quality
                    // still show the newest measurement.
                    if (newest.quality > 0)
                        sequence->setRawMatrix(0, newest.pose);
                    sequence->setTimestamp(0, newest.timestamp);
                    sequence->setRawQuality(0, newest.quality);
                }
                else
                    sequence->add(newest.pose, newest.timestamp, newest.quality);
            }
            else
            {
                for (const Pose& pose : queue)
                {
                    const bool valid = pose.quality > 0;  // false for NaN too
                    // An invalid pose repeats the last valid position; without one there is nothing to
                    // repeat.
                    if (!valid && sequence->size() == 0)
                        continue;
                    sequence->add(valid ? pose.pose : sequence->rawMatrix(sequence->size() - 1), pose.timestamp,
                                  pose.quality);
                }
                queue.clear();
                if (history == TrackingStreamDisplayOptions::Limited)
                {
                    // At least one: the length holds its range.
                    const int length = options.historyLength.value();
                    // The oldest entries go first: with a length of 100 and 103 entries, indices 0
                    // to 2 are removed.
                    if (sequence->size() > length)
                        sequence->remove(0, sequence->size() - length);
                }
            }
            SignalBlocker blockSelection(sequence->signalSelectionChanged);
            // The focus moves to the newest entry after trimming, because removing entries from
            // the front shifts the indices.
            sequence->setFocus(sequence->size() - 1);
        }

        const Eigen::Matrix4d registration = m_stream->matrix();
        const auto* calibrations = m_stream->components().get<InstrumentCalibrationDataComponent>();
        // The stream's present set decides, not the frames just taken: an instrument that left in
        // the meantime may get a sequence in the first pass and lose it again in the second.
        const std::vector<TrackingInstrument> instruments = m_stream->instruments();
        const auto convention = options.matrixConvention.value();
        // The two flags are independent. A convention that sets neither leaves registration and
        // calibration at identity.
        const bool applyRegistration = convention == TrackingStreamDisplayOptions::RegistrationOnly ||
                                       convention == TrackingStreamDisplayOptions::CalibrationAndRegistration;
        const bool applyCalibration = convention == TrackingStreamDisplayOptions::CalibrationOnly ||
                                      convention == TrackingStreamDisplayOptions::CalibrationAndRegistration;
        std::vector<std::string> gone;
        for (auto& [id, sequence] : m_sequences)
        {
            // A structured binding cannot be captured by a lambda in C++17, hence the named
            // reference.
            const std::string& key = id;
            const bool present = std::any_of(instruments.begin(), instruments.end(),
                                             [&](const TrackingInstrument& i) { return i.id.ID() == key; });
            if (!present)
            {
                for (GUI::View* view : m_views)
                    view->glView()->removeObject(m_glSequences[id].get());
                // Erasing here would invalidate the iterator of the running loop, so the IDs are
                // collected and erased afterwards.
                gone.push_back(id);
                continue;
            }
            const Eigen::Matrix4d wanted = applyRegistration ? registration : Eigen::Matrix4d::Identity();
            if (sequence->matrix() != wanted)
                sequence->setMatrix(wanted);
            if (calibrations && applyCalibration)
            {
                if (auto calibration = calibrations->calibration(id))
                {
                    sequence->setCalibration(calibration->spatial);
                    sequence->setTemporalOffset(calibration->temporal);
                }
            }
            else
            {
                // Neutral values undo a calibration applied by an earlier update, for example
                // after the convention was switched.
                sequence->setCalibration(Eigen::Matrix4d::Identity());
                sequence->setTemporalOffset(0.0);
            }
            // Emitted even for a sequence without new poses, since its registration or calibration
            // may have changed.
            sequence->signalChanged.emitSignal();
        }
        for (const std::string& id : gone)
        {
            m_glSequences.erase(id);
            m_sequences.erase(id);
        }
        for (GUI::View* view : m_views)
            view->signalUpdate.emitSignal();
    }

    TrackingStreamDisplayHandler::TrackingStreamDisplayHandler() = default;

    TrackingStreamDisplayHandler::~TrackingStreamDisplayHandler()
    {
        disconnectAll();
        // Destroying a record takes its objects out of its views, so the views it still lists must
        // be alive at this point.
        m_records.clear();
    }

    bool TrackingStreamDisplayHandler::handlesType(const Data* data) const
    {
        return dynamic_cast<const TrackingStream*>(data) != nullptr;
    }

    // The cast also rules out a view without a GL view, which addView() relies on.
    bool TrackingStreamDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
    {
        return handlesType(data) && dynamic_cast<const GlVolumeView*>(view.glView()) != nullptr;
    }

    void TrackingStreamDisplayHandler::show(Data* data, GUI::View& view)
    {
        auto* stream = dynamic_cast<TrackingStream*>(data);
        if (!stream || !canBeShownInView(data, view))
            return;
        // The record is built in place because its callbacks capture its address. For a known
        // stream nothing is constructed, so the deletion signal is connected once per record.
        auto [it, created] = m_records.try_emplace(stream, stream);
        if (created)
            stream->signalDeleted.connect(this, [this](const Data* deleted) { onDataDeleted(deleted); });
        if (!it->second.views().count(&view))
            it->second.addView(view);
    }

    // The record stays even when its last view is gone. It goes on following the stream, so
    // showing it again brings back the gathered poses.
    void TrackingStreamDisplayHandler::hide(Data* data, GUI::View& view)
    {
        auto* stream = dynamic_cast<TrackingStream*>(data);
        if (!stream)
            return;
        auto it = m_records.find(stream);
        if (it != m_records.end() && it->second.views().count(&view))
            it->second.removeView(view);
    }

    // Must run before the view is destroyed, because the records keep its address and use it in
    // each update.
    void TrackingStreamDisplayHandler::onViewDeleted(GUI::View& view)
    {
        for (auto& [stream, record] : m_records)
            record.removeView(view);
    }

    // A stream that was not shown yet has no record and gets no widget; one that was shown and
    // then hidden still does.
    QWidget* TrackingStreamDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display,
                                                                      GUI::View& view)
    {
        auto* stream = dynamic_cast<TrackingStream*>(data);
        if (!stream || !m_records.count(stream))
            return nullptr;
        return new TrackingStreamDisplayOptionsWidget(stream, m_records, &display, &view);
    }

    void TrackingStreamDisplayHandler::onDataDeleted(const Data* data)
    {
        // The stream's own parts are gone by now: the record is found by the address it was shown with.
        for (auto it = m_records.begin(); it != m_records.end(); ++it)
        {
            if (it->second.m_dataKey == data)
            {
                m_records.erase(it);
                // The iterator is invalid after the erase, so the loop must not go on.
                return;
            }
        }
    }
} // namespace Veltrano
