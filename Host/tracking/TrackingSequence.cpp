// TrackingSequence: samples and the composed matrix.
#include "Host/tracking/TrackingSequence.h"

namespace Veltrano
{
    TrackingSequence::TrackingSequence(const std::string& name, TrackerID trackerID)
        : Data(name), m_trackerID(std::move(trackerID))
    {
    }

    TrackingSequence::TrackingSequence(const TrackingSequence& other)
        : Data(other), Selectable(other), m_trackerID(other.m_trackerID), m_samples(other.m_samples),
          m_calibration(other.m_calibration)
    {
    }

    TrackingSequence::~TrackingSequence() = default;

    void TrackingSequence::add(const Eigen::Matrix4d& rawMatrix, double timestamp)
    {
        add(rawMatrix, timestamp, 0.0, 0);
    }

    void TrackingSequence::add(const Eigen::Matrix4d& rawMatrix, double timestamp, double quality, int flags)
    {
        m_samples.push_back(Sample{rawMatrix, timestamp, quality, flags});
    }

    Eigen::Matrix4d TrackingSequence::matrix(int i) const
    {
        return Data::matrix() * sample(i).raw * m_calibration;
    }
}
