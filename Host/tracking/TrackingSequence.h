// The recorded poses of one instrument: per sample a raw pose (instrument to tracker), a timestamp, a quality
// and status flags. matrix(i) = the sequence's registration (Data::matrix()) x raw pose x calibration.
// A Data item and a Selectable over its samples. Not synchronised, except the registration (Data) and the
// focus (Selectable): one thread changes a sequence at a time.
#pragma once

#include "Host/data/Data.h"
#include "Host/data/Selectable.h"
#include "Host/tracking/TrackerID.h"

#include <Eigen/Core>

#include <vector>

namespace Veltrano
{
    class TrackingSequence : public Data, public Selectable
    {
    public:
        explicit TrackingSequence(const std::string& name = "", TrackerID trackerID = {});
        TrackingSequence(const TrackingSequence& other);
        ~TrackingSequence() override;

        const TrackerID& trackerID() const { return m_trackerID; }
        void setTrackerID(const TrackerID& id) { m_trackerID = id; }

        void add(const Eigen::Matrix4d& rawMatrix, double timestamp);
        void add(const Eigen::Matrix4d& rawMatrix, double timestamp, double quality, int flags = 0);
        int size() const override { return static_cast<int>(m_samples.size()); }
        // Makes room for that many samples in one allocation (a reader that knows the count up front).
        void reserve(int samples) { m_samples.reserve(static_cast<size_t>(samples > 0 ? samples : 0)); }

        // Per-sample access; i must be in range.
        const Eigen::Matrix4d& rawMatrix(int i) const { return sample(i).raw; }
        double timestamp(int i) const { return sample(i).timestamp; }
        double quality(int i) const { return sample(i).quality; }
        int flags(int i) const { return sample(i).flags; }
        Eigen::Matrix4d matrix(int i) const;
        using Data::matrix;

        // Instrument tip to instrument marker; identity by default.
        const Eigen::Matrix4d& calibration() const { return m_calibration; }
        void setCalibration(const Eigen::Matrix4d& calibration) { m_calibration = calibration; }

    private:
        struct Sample
        {
            Eigen::Matrix4d raw;
            double timestamp;
            double quality;
            int flags;
        };
        const Sample& sample(int i) const { return m_samples.at(static_cast<size_t>(i)); }

        TrackerID m_trackerID;
        std::vector<Sample> m_samples;
        Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
    };
}
