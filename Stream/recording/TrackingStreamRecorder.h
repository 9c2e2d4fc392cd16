// TrackingStreamRecorder: records a tracking stream into one TrackingSequence per instrument (the first
// maxInstruments of the stream at the start), all of them or one chosen instrument, skipping samples of low
// quality. Each stored instrument sample counts 148 bytes; a frame counts one sample whatever it stores.
//
// Lock order: m_mutex before the base's. The stream's instruments are read before m_mutex is taken, since the
// stream announces instrument changes with its own locks held and onInstrumentsUpdated then takes m_mutex.
#pragma once

#include "Stream/recording/StreamRecorder.h"

#include "Host/signal/SignalReceiver.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Veltrano
{
    class TrackingSequence;
    class TrackingStream;
    class TrackingStreamData;

    class TrackingStreamRecorder : public StreamRecorder, public SignalReceiver
    {
    public:
        explicit TrackingStreamRecorder(TrackingStream& stream);
        ~TrackingStreamRecorder() override;

        OwningDataList takeOutput() override;
        Stream* stream() const override;
        // The frame connection first: the signals it drives are not safe to cut while they emit.
        void disconnectInputs() override
        {
            disconnectStream();
            disconnectAll();
        }

        // The instrument's own timestamp (seconds) when device timestamps are used and it has one, else the
        // frame's.
        double extractTimestamp(const TrackingStreamData* frame, const std::string& id) const;
        using StreamRecorder::extractTimestamp;

        void setRecordingInstrument(const std::string& id);
        std::string recordingInstrument() const;
        // Selects the recording instrument by its index among the stream's first maxInstruments instruments.
        void setRecordingDevice(int index);
        // The index of the recording instrument among the stream's first maxInstruments + 1 instruments; -1
        // when none matches.
        int recordingDevice() const;

        void setRecordAllInstruments(bool all);
        bool recordAllInstruments() const;
        void setRecordAllDevices(bool all) { setRecordAllInstruments(all); }
        bool recordAllDevices() const { return recordAllInstruments(); }

        void setMaxInstruments(int max);
        int maxInstruments() const;
        void setMaxDevices(int max) { setMaxInstruments(max); }
        int maxDevices() const { return maxInstruments(); }

        void setQualityThreshold(double threshold);
        double qualityThreshold() const;

        // The returned lock holds m_mutex while the caller reads the sequence; frames wait meanwhile. The
        // caller must not call start, stop, takeOutput or another such query while holding it.
        std::unique_lock<std::mutex> currentRecordingStream(const TrackingSequence** out, int index) const;
        // By instrument ID; an empty ID means the recording instrument.
        std::unique_lock<std::mutex> currentRecordingSequence(const TrackingSequence** out,
                                                              const std::string& id) const;

        // Emitted (outside every recorder lock) when recorded instruments left the stream.
        SignalImpl<false, TrackingStreamRecorder*> signalRecordedInstrumentsChanged;

    protected:
        void init() override;
        void finalize() override;
        uint64_t processStreamData(const StreamData& frame) override;
        // Stores the frame's sample of one instrument; returns its bytes (148) or 0. Under m_mutex.
        uint64_t recordInstrumentSample(const TrackingStreamData& frame, const std::string& id);

    private:
        void onInstrumentsUpdated();

        TrackingStream& m_trackingStream;
        mutable std::mutex m_mutex;
        std::map<std::string, std::unique_ptr<TrackingSequence>> m_sequences;
        std::string m_recordingInstrument;
        int m_maxInstruments = 8;
        bool m_recordAllInstruments = true;
        double m_qualityThreshold = 0.2;
        uint64_t m_lowQualityCount = 0;
    };
}
