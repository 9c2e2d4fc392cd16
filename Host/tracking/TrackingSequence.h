// The recorded poses of one instrument: per sample a raw pose (instrument to tracker), a timestamp, a quality
// and status flags. matrix(i) = the sequence's registration (Data::matrix()) x raw pose x calibration; the
// temporal offset is the instrument's clock offset, kept for readers that align timestamps.
// A Data item and a Selectable over its samples. Not synchronised, except the registration (Data) and the
// focus (Selectable): one thread changes a sequence at a time.
// Samples live in a deque: appending at the back and removing at the front (a bounded history) cost only
// what they add or remove, whatever the length.
// signalChanged is emitted on the changing thread after every change of the samples, the calibration or the
// temporal offset (a setter that stores the value already held emits nothing); writers that change many
// samples block it and emit once afterwards.
#pragma once

#include "Host/data/Data.h"
#include "Host/data/ElementwiseDataComponentData.h"
#include "Host/data/Selectable.h"
#include "Host/tracking/TrackerID.h"
#include "Stream/core/Signal.h"

#include <Eigen/Core>

#include <deque>

namespace Veltrano
{
    class TrackingSequence : public Data, public Selectable, public ElementwiseDataComponentData
    {
    public:
        explicit TrackingSequence(const std::string& name = "", TrackerID trackerID = {});
        // Copies samples, identity, calibration and offset; connections stay with the original.
        TrackingSequence(const TrackingSequence& other);
        ~TrackingSequence() override;

        const TrackerID& trackerID() const { return m_trackerID; }
        void setTrackerID(const TrackerID& id) { m_trackerID = id; }

        void add(const Eigen::Matrix4d& rawMatrix, double timestamp);
        void add(const Eigen::Matrix4d& rawMatrix, double timestamp, double quality, int flags = 0);
        int size() const override { return static_cast<int>(m_samples.size()); }
        using Data::components;
        using ElementwiseDataComponentData::components;
        // Kept for readers that know the count up front; a deque needs no reservation.
        void reserve(int) {}

        // Removes `count` samples starting at `first`; the range is clipped to the samples present, so a
        // negative or oversized request removes what exists of it and never more.
        void remove(int first, int count);
        void clear();

        // Per-sample access; i must be in range (std::out_of_range otherwise).
        const Eigen::Matrix4d& rawMatrix(int i) const { return sample(i).raw; }
        double timestamp(int i) const { return sample(i).timestamp; }
        double quality(int i) const { return sample(i).quality; }
        int flags(int i) const { return sample(i).flags; }
        Eigen::Matrix4d matrix(int i) const;
        using Data::matrix;

        void setRawMatrix(int i, const Eigen::Matrix4d& rawMatrix);
        void setTimestamp(int i, double timestamp);
        void setRawQuality(int i, double quality);

        // Instrument tip to instrument marker; identity by default.
        const Eigen::Matrix4d& calibration() const { return m_calibration; }
        void setCalibration(const Eigen::Matrix4d& calibration);
        // Offset of the instrument's clock, in the unit of the timestamps; 0 by default.
        double temporalOffset() const { return m_temporalOffset; }
        void setTemporalOffset(double offset);

        SignalImpl<false> signalChanged;

    private:
        struct Sample
        {
            Eigen::Matrix4d raw;
            double timestamp;
            double quality;
            int flags;
        };
        const Sample& sample(int i) const { return m_samples.at(static_cast<size_t>(i)); }
        Sample& sample(int i) { return m_samples.at(static_cast<size_t>(i)); }

        TrackerID m_trackerID;
        std::deque<Sample> m_samples;
        Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
        double m_temporalOffset = 0.0;
    };
}
