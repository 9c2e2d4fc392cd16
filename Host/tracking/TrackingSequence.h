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
#include <memory>
#include <utility>
#include <vector>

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

        // Whether the samples' timestamps are meaningful (true by default); a sequence made without a clock
        // says false, and playback then paces it by a frame rate.
        bool hasTimestamps() const { return m_hasTimestamps; }
        void setHasTimestamps(bool has) { m_hasTimestamps = has; }
        // Every sample's timestamp, in order.
        std::vector<double> timestamps() const;
        // Whether the samples' qualities are meaningful (true by default).
        bool hasQuality() const { return m_hasQuality; }
        void setHasQuality(bool has) { m_hasQuality = has; }

        // The composed matrix at time t: translation interpolated linearly and rotation by slerp between the
        // samples around t, clamped to the first and last sample; identity for an empty sequence. Samples are
        // taken to be in increasing time order. Call it with a double: an integer selects the sample.
        Eigen::Matrix4d matrix(double t) const;
        // The quality at time t, interpolated linearly and clamped like matrix(t); `nearestSample` takes the
        // sample closest in time instead, `zeroOutside` answers 0 before the first and after the last sample.
        // 0 for an empty sequence.
        double quality(double t, bool nearestSample, bool zeroOutside) const;

        // The sequence the poses are relative to (not owned; null: none, the default). With one set, matrix()
        // gives the pose in the reference's frame: the inverse of the reference's matrix at the sample's time
        // times the own composed matrix. A reference deleted while set is forgotten.
        TrackingSequence* relativeTracking() const { return m_relative; }
        void setRelativeTracking(TrackingSequence* reference);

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
        // The own composed matrix of a raw pose, before any relative reference.
        Eigen::Matrix4d compose(const Eigen::Matrix4d& raw) const;
        Eigen::Matrix4d relativeTo(const Eigen::Matrix4d& own, double t) const;
        // The samples around t: the index of the last sample at or before t (clamped) and the weight of the
        // following one.
        std::pair<int, double> bracket(double t) const;
        Sample& sample(int i) { return m_samples.at(static_cast<size_t>(i)); }

        TrackerID m_trackerID;
        std::deque<Sample> m_samples;
        Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
        double m_temporalOffset = 0.0;
        bool m_hasTimestamps = true;
        bool m_hasQuality = true;
        TrackingSequence* m_relative = nullptr;
        std::shared_ptr<SignalConnection> m_relativeDeleted;
    };
}
