// TrackingSequence: samples, the composed matrix and the change announcements.
#include "Host/tracking/TrackingSequence.h"

#include <algorithm>

namespace Veltrano
{
    TrackingSequence::TrackingSequence(const std::string& name, TrackerID trackerID)
        : Data(name), m_trackerID(std::move(trackerID))
    {
    }

    TrackingSequence::TrackingSequence(const TrackingSequence& other)
        : Data(other), Selectable(other), ElementwiseDataComponentData(other), m_trackerID(other.m_trackerID), m_samples(other.m_samples),
          m_calibration(other.m_calibration), m_temporalOffset(other.m_temporalOffset)
    {
    }

    TrackingSequence::~TrackingSequence()
    {
        announceDeletion();
    }

    void TrackingSequence::add(const Eigen::Matrix4d& rawMatrix, double timestamp)
    {
        add(rawMatrix, timestamp, 0.0, 0);
    }

    void TrackingSequence::add(const Eigen::Matrix4d& rawMatrix, double timestamp, double quality, int flags)
    {
        m_samples.push_back(Sample{rawMatrix, timestamp, quality, flags});
        signalChanged.emitSignal();
    }

    void TrackingSequence::remove(int first, int count)
    {
        const int n = size();
        const int begin = std::clamp(first, 0, n);
        const int end = static_cast<int>(std::clamp<long long>(static_cast<long long>(first) + count, begin, n));
        if (begin >= end)
            return;
        m_samples.erase(m_samples.begin() + begin, m_samples.begin() + end);
        signalChanged.emitSignal();
    }

    void TrackingSequence::clear()
    {
        if (m_samples.empty())
            return;
        m_samples.clear();
        signalChanged.emitSignal();
    }

    Eigen::Matrix4d TrackingSequence::matrix(int i) const
    {
        return Data::matrix() * sample(i).raw * m_calibration;
    }

    void TrackingSequence::setRawMatrix(int i, const Eigen::Matrix4d& rawMatrix)
    {
        Sample& s = sample(i);
        if (s.raw == rawMatrix)
            return;
        s.raw = rawMatrix;
        signalChanged.emitSignal();
    }

    void TrackingSequence::setTimestamp(int i, double timestamp)
    {
        Sample& s = sample(i);
        if (s.timestamp == timestamp)
            return;
        s.timestamp = timestamp;
        signalChanged.emitSignal();
    }

    void TrackingSequence::setRawQuality(int i, double quality)
    {
        Sample& s = sample(i);
        // NaN replacing NaN is no change either.
        if (s.quality == quality || (s.quality != s.quality && quality != quality))
            return;
        s.quality = quality;
        signalChanged.emitSignal();
    }

    void TrackingSequence::setCalibration(const Eigen::Matrix4d& calibration)
    {
        if (m_calibration == calibration)
            return;
        m_calibration = calibration;
        signalChanged.emitSignal();
    }

    void TrackingSequence::setTemporalOffset(double offset)
    {
        if (m_temporalOffset == offset)
            return;
        m_temporalOffset = offset;
        signalChanged.emitSignal();
    }
}
