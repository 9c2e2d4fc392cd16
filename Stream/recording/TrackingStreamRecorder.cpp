/*
 * Collects samples of tracked instruments into one sequence per instrument, from the start of a
 * recording until its output is taken. init() creates the sequences, processStreamData() looks
 * them up for each frame and appends to them, finalize() adds the stream's matrix and
 * calibrations, and takeOutput() moves them out. Frames never add an entry to the map, so the set
 * of instruments is fixed by init(). m_mutex guards the map, the settings and the count of
 * rejected samples, and the setters refuse a change while a recording runs, so one recording keeps
 * one set of rules.
 */
#include "Stream/recording/TrackingStreamRecorder.h"

#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/InstrumentCalibrationDataComponent.h"

#include "Host/core/Log.h"
#include "Host/data/OwningDataList.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "Host/tracking/TrackingSequence.h"

#include <algorithm>
#include <cmath>

namespace Veltrano
{
    namespace
    {
        // A flat charge for each stored sample; the components attached to the sample do not
        // change it.
        constexpr uint64_t bytesPerInstrumentSample = 148;
    }

    // The stream's main instrument is the initial choice, which matters only once recording all
    // instruments is turned off.
    TrackingStreamRecorder::TrackingStreamRecorder(TrackingStream& stream)
        : StreamRecorder(stream), m_trackingStream(stream), m_recordingInstrument(stream.mainInstrumentId())
    {
        stream.signalInstrumentsChanged.connect(this, [this] { onInstrumentsUpdated(); });
    }

    TrackingStreamRecorder::~TrackingStreamRecorder()
    {
        // Both connections end before any member goes, waiting for a slot running on another thread.
        disconnectStream();
        disconnectAll();
    }

    Stream* TrackingStreamRecorder::stream() const
    {
        return StreamRecorder::stream();
    }

    // A timestamp of 0 counts as none, and a null frame goes straight to the base. The division
    // turns the instrument's 2500 into 2.5 seconds.
    double TrackingStreamRecorder::extractTimestamp(const TrackingStreamData* frame, const std::string& id) const
    {
        if (frame && usesDeviceTimestamps())
        {
            if (auto instrument = frame->instrument(id); instrument && instrument->timestamp != 0)
                return static_cast<double>(instrument->timestamp) / 1000.0;
        }
        return StreamRecorder::extractTimestamp(frame);
    }

    // The ID is not checked against the stream: one without a sequence is accepted here, and its
    // samples are then dropped in recordInstrumentSample(). Setting the current ID again returns
    // before the recording check, so it logs no warning.
    void TrackingStreamRecorder::setRecordingInstrument(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (id == m_recordingInstrument)
            return;
        if (isRecording())
        {
            VELTRANO_LOG(4, "Stream", "TrackingStreamRecorder: Cannot change recording instrument during recording.");
            return;
        }
        m_recordingInstrument = id;
    }

    std::string TrackingStreamRecorder::recordingInstrument() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recordingInstrument;
    }

    // The index is turned into an ID at once, so a later reordering of the stream's instruments
    // does not change the choice.
    void TrackingStreamRecorder::setRecordingDevice(int index)
    {
        const auto instruments = m_trackingStream.instruments();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (isRecording())
        {
            VELTRANO_LOG(4, "Stream", "TrackingStreamRecorder: Cannot change recording device during recording.");
            return;
        }
        // With a maximum of 8 and 3 instruments present, indexes 0 to 2 are accepted; a maximum of
        // zero or less leaves no valid index.
        const int usable = std::min(m_maxInstruments, static_cast<int>(instruments.size()));
        if (index < 0 || index >= usable)
        {
            VELTRANO_LOG(4, "Stream", "TrackingStreamRecorder: Illegal recording device: " << index);
            return;
        }
        m_recordingInstrument = instruments[static_cast<size_t>(index)].id.ID();
    }

    int TrackingStreamRecorder::recordingDevice() const
    {
        const auto instruments = m_trackingStream.instruments();
        std::lock_guard<std::mutex> lock(m_mutex);
        // One more than setRecordingDevice accepts, as callers have always been answered.
        const int searched = std::min(m_maxInstruments + 1, static_cast<int>(instruments.size()));
        int found = -1;
        // The search runs on after a match, so the highest matching index is returned if an ID
        // occurs twice.
        for (int i = 0; i < searched; ++i)
            if (instruments[static_cast<size_t>(i)].id.ID() == m_recordingInstrument)
                found = i;
        return found;
    }

    void TrackingStreamRecorder::setRecordAllInstruments(bool all)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (all == m_recordAllInstruments)
            return;
        if (isRecording())
        {
            VELTRANO_LOG(4, "Stream", "TrackingStreamRecorder: Cannot change recorded instruments during recording.");
            return;
        }
        m_recordAllInstruments = all;
    }

    bool TrackingStreamRecorder::recordAllInstruments() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recordAllInstruments;
    }

    // The value is stored unchecked and shapes the sequences at the next init(), which treats a
    // negative one as zero.
    void TrackingStreamRecorder::setMaxInstruments(int max)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (isRecording())
        {
            VELTRANO_LOG(4, "Stream",
                         "TrackingStreamRecorder: Cannot change number of recorded instruments during recording.");
            return;
        }
        m_maxInstruments = max;
    }

    int TrackingStreamRecorder::maxInstruments() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maxInstruments;
    }

    // Zero or a negative threshold turns the quality filter off.
    void TrackingStreamRecorder::setQualityThreshold(double threshold)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (isRecording())
        {
            VELTRANO_LOG(4, "Stream", "TrackingStreamRecorder: Cannot change the quality threshold while recording");
            return;
        }
        m_qualityThreshold = threshold;
    }

    double TrackingStreamRecorder::qualityThreshold() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_qualityThreshold;
    }

    // The index follows the map's order, sorted by ID, and not the stream's: if the stream lists B
    // before A, index 0 gives A. The lock is returned held even when out is null, and the pointer
    // may be used only while it is held, since takeOutput() moves the sequences away.
    std::unique_lock<std::mutex> TrackingStreamRecorder::currentRecordingStream(const TrackingSequence** out,
                                                                                int index) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!out)
            return lock;
        *out = nullptr;
        if (isRecording() && index >= 0 && index < static_cast<int>(m_sequences.size()))
            *out = std::next(m_sequences.begin(), index)->second.get();
        return lock;
    }

    std::unique_lock<std::mutex> TrackingStreamRecorder::currentRecordingSequence(const TrackingSequence** out,
                                                                                  const std::string& id) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!out)
            return lock;
        *out = nullptr;
        if (!isRecording())
            return lock;
        // find() leaves the map alone for an unknown ID, so out stays null and no empty entry
        // appears among the recorded instruments.
        const auto it = m_sequences.find(id.empty() ? m_recordingInstrument : id);
        if (it != m_sequences.end())
            *out = it->second.get();
        return lock;
    }

    // Sequences of an earlier recording that were never taken are discarded here.
    void TrackingStreamRecorder::init()
    {
        const auto instruments = m_trackingStream.instruments();
        const std::string name = m_trackingStream.name() + " recording";
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sequences.clear();
        // The maximum is raised to zero before the cast, because -1 as a size_t would be huge and
        // would let every instrument in.
        const size_t count = std::min(static_cast<size_t>(std::max(m_maxInstruments, 0)), instruments.size());
        for (size_t i = 0; i < count; ++i)
        {
            const TrackingInstrument& instrument = instruments[i];
            // The lookup creates an empty entry for a new ID; an ID that occurs twice reuses its
            // sequence, so the map can hold fewer than count entries.
            auto& sequence = m_sequences[instrument.id.ID()];
            if (!sequence)
                sequence = std::make_unique<TrackingSequence>(name);
            sequence->setTrackerID(instrument.id);
        }
        m_lowQualityCount = 0;
    }

    // Returns the bytes stored for this frame. With all instruments recorded, three stored samples
    // give 444, and 296 if one of them is rejected for its quality.
    uint64_t TrackingStreamRecorder::processStreamData(const StreamData& frame)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An empty map means that init() found nothing to record or that the output was already
        // taken.
        if (frame.stream() != StreamRecorder::stream() || m_sequences.empty())
            return 0;
        const auto* tracking = dynamic_cast<const TrackingStreamData*>(&frame);
        if (!tracking || tracking->instruments().empty())
            return 0;
        if (!m_recordAllInstruments)
            return recordInstrumentSample(*tracking, m_recordingInstrument);
        uint64_t bytes = 0;
        // The walk goes over the sequences and not the frame's instruments, so an instrument that
        // joins the stream after the start is not recorded.
        for (const auto& entry : m_sequences)
            bytes += recordInstrumentSample(*tracking, entry.first);
        return bytes;
    }

    uint64_t TrackingStreamRecorder::recordInstrumentSample(const TrackingStreamData& frame, const std::string& id)
    {
        const auto instrument = frame.instrument(id);
        if (!instrument)
            return 0;
        double quality = instrument->quality;
        // NaN compares false with everything and would slip through the threshold test below; as 0
        // it is rejected by any positive threshold, and stored as 0 when the filter is off.
        if (std::isnan(quality))
        {
            VELTRANO_LOG(3, "Stream", "Encountered tracking stream device quality NaN");
            quality = 0.0;
        }
        // The threshold itself passes: at 0.2, a quality of 0.2 is stored and 0.15 is skipped and
        // counted.
        if (m_qualityThreshold > 0.0 && quality < m_qualityThreshold)
        {
            VELTRANO_LOG(1, "Stream", "Skipped recording of bad quality sample (" << quality << ")");
            ++m_lowQualityCount;
            return 0;
        }
        // The chosen instrument has no sequence if it was not among those init() took, so this
        // lookup can fail when a single instrument is recorded.
        const auto it = m_sequences.find(id);
        if (it == m_sequences.end())
            return 0;
        TrackingSequence& sequence = *it->second;
        const double t = extractTimestamp(&frame, id);
        sequence.add(instrument->matrix, t, quality, instrument->status);
        // Remembers where this frame's components will start. If the list grows from 10 to 11
        // entries, only entry 10 gets the instrument's time below and earlier samples keep theirs;
        // if nothing is appended, the loop does not run.
        const size_t before = sequence.elementwiseComponents().size();
        // Runs after the sample was added, so the size passed already includes it.
        recordFrameDataComponents(sequence.elementwiseComponents(), frame, sequence.size());
        if (recordBothTimestamps() && !frame.consistentDeviceTimestamps() && instrument->timestamp != 0)
        {
            // The instrument's own time replaces the frame's device time the step above stored.
            auto& list = sequence.elementwiseComponents();
            for (size_t k = before; k < list.size(); ++k)
                list[k].add(std::make_unique<TimestampDataComponent>(instrument->timestamp, frame.timestampArrival()));
        }
        return bytesPerInstrumentSample;
    }

    // Every sequence gets the stream's matrix, even one without samples; calibration is added only
    // where the stream holds one for that instrument. The map key serves for the lookup because
    // init() took it from the same ID as the sequence's tracker ID.
    void TrackingStreamRecorder::finalize()
    {
        const auto matrix = m_trackingStream.matrix();
        const auto* calibrations = m_trackingStream.components().get<InstrumentCalibrationDataComponent>();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_sequences)
        {
            TrackingSequence& sequence = *entry.second;
            sequence.setMatrix(matrix);
            if (!calibrations)
                continue;
            const auto calibration = calibrations->calibration(entry.first);
            if (!calibration)
                continue;
            sequence.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration(
                sequence.trackerID().ID(), *calibration);
            sequence.setCalibration(calibration->spatial);
            sequence.setTemporalOffset(calibration->temporal);
        }
    }

    // Gives an empty list while recording. Ownership passes to the caller, so a second call finds
    // no sequences.
    OwningDataList TrackingStreamRecorder::takeOutput()
    {
        OwningDataList output;
        if (isRecording())
            return output;
        uint64_t lowQuality = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Moving leaves null pointers in the map, which other methods would dereference, so
            // the map is cleared under the same lock. That also destroys the sequences without
            // samples.
            for (auto& entry : m_sequences)
                if (entry.second->size() > 0)
                    output.add(std::move(entry.second));
            m_sequences.clear();
            lowQuality = m_lowQualityCount;
        }
        if (lowQuality > 0)
            VELTRANO_LOG(3, "Stream", lowQuality << " tracking data were removed because of low quality.");
        return output;
    }

    // The sequence of an instrument that left stays in the map, so its samples so far are still
    // handed over.
    void TrackingStreamRecorder::onInstrumentsUpdated()
    {
        const auto instruments = m_trackingStream.instruments();
        bool missing = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& entry : m_sequences)
            {
                const bool present = std::any_of(instruments.begin(), instruments.end(),
                                                 [&](const TrackingInstrument& i) { return i.id.ID() == entry.first; });
                if (!present)
                {
                    VELTRANO_LOG(3, "TrackingStreamRecorder",
                                 "Instrument with ID " << entry.first << " was removed from stream while recording.");
                    missing = true;
                }
            }
        }
        // One signal covers all missing instruments. It is sent after the lock is released,
        // because m_mutex is not recursive and a slot that queries this recorder would otherwise
        // deadlock.
        if (missing)
            signalRecordedInstrumentsChanged.emitSignal(this);
    }
}
