// TrackingSequence: samples, the composed matrix and the change announcements.
#include "Host/tracking/TrackingSequence.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Veltrano
{
    // Keeps a list of timed raw poses and answers for the pose or quality at an index or at a
    // time. A lookup by time goes through bracket, which picks a sample and a weight; the raw pose
    // is then blended, composed with the sequence's own matrix and the calibration, and finally
    // expressed relative to a reference sequence if one is set. Changes to the samples or settings
    // emit signalChanged, while setting an equal value emits nothing. The reference is a bare
    // pointer that is cleared when its target announces its deletion.
    TrackingSequence::TrackingSequence(const std::string& name, TrackerID trackerID)
        : Data(name), m_trackerID(std::move(trackerID))
    {
    }

    TrackingSequence::TrackingSequence(const TrackingSequence& other)
        : Data(other), Selectable(other), ElementwiseDataComponentData(other), m_trackerID(other.m_trackerID), m_samples(other.m_samples),
          m_calibration(other.m_calibration), m_temporalOffset(other.m_temporalOffset),
          m_hasTimestamps(other.m_hasTimestamps), m_hasQuality(other.m_hasQuality)
    {
        // Set through the method rather than the initialiser list, so that the copy gets a
        // deletion connection of its own.
        setRelativeTracking(other.m_relative);
    }

    TrackingSequence::~TrackingSequence()
    {
        announceDeletion();
        // The connected lambda captures this object and must not outlive it. If the reference went
        // first, m_relative is already null.
        if (m_relative && m_relativeDeleted)
            m_relative->signalDeleted.disconnect(m_relativeDeleted.get());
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
        // The sum uses long long so that a huge count cannot overflow. With 10 samples, first -2
        // and count 5 give begin 0 and end 3, so samples 0 to 2 go; a negative count removes
        // nothing.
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

    Eigen::Matrix4d TrackingSequence::compose(const Eigen::Matrix4d& raw) const
    {
        // Read from right to left: a point passes through the calibration, then the raw pose, then
        // the sequence's own matrix.
        return Data::matrix() * raw * m_calibration;
    }

    Eigen::Matrix4d TrackingSequence::relativeTo(const Eigen::Matrix4d& own, double t) const
    {
        if (!m_relative)
            return own;
        // The reference is evaluated at the same time and applies its own reference in turn, so a
        // chain is followed to its end. A reference shifted by 10 along x turns an own shift of 12
        // into 2.
        return m_relative->matrix(t).inverse() * own;
    }

    Eigen::Matrix4d TrackingSequence::matrix(int i) const
    {
        const Sample& s = sample(i);
        return relativeTo(compose(s.raw), s.timestamp);
    }

    std::vector<double> TrackingSequence::timestamps() const
    {
        std::vector<double> out;
        out.reserve(m_samples.size());
        for (const Sample& s : m_samples)
            out.push_back(s.timestamp);
        return out;
    }

    std::pair<int, double> TrackingSequence::bracket(double t) const
    {
        const int n = size();
        if (n == 0 || !(t > m_samples.front().timestamp))  // NaN clamps to the first sample
            return {0, 0.0};
        // Leaving here for the last sample and beyond means the search below finds a later sample,
        // so i + 1 exists.
        if (t >= m_samples.back().timestamp)
            return {n - 1, 0.0};
        const auto after = std::upper_bound(m_samples.begin(), m_samples.end(), t,
                                            [](double value, const Sample& s) { return value < s.timestamp; });
        // Needs samples in ascending time order. For times 0, 10, 20 and t = 15 the search stops
        // at index 2, so i is 1 and w is 0.5. Among equal times the last sample is chosen.
        const int i = static_cast<int>(after - m_samples.begin()) - 1;
        const double t0 = m_samples[static_cast<size_t>(i)].timestamp;
        const double t1 = m_samples[static_cast<size_t>(i) + 1].timestamp;
        const double w = t1 > t0 ? (t - t0) / (t1 - t0) : 0.0;
        return {i, std::clamp(w, 0.0, 1.0)};
    }

    Eigen::Matrix4d TrackingSequence::matrix(double t) const
    {
        // Without samples the result is the plain identity, with neither the own matrix nor the
        // reference applied.
        if (m_samples.empty())
            return Eigen::Matrix4d::Identity();
        const auto [i, w] = bracket(t);
        const Eigen::Matrix4d& a = sample(i).raw;
        Eigen::Matrix4d raw = a;
        // A zero weight returns the stored pose unchanged and avoids sample i + 1, which does not
        // exist after the last one.
        if (w > 0.0)
        {
            const Eigen::Matrix4d& b = sample(i + 1).raw;
            const Eigen::Quaterniond qa(Eigen::Matrix3d(a.block<3, 3>(0, 0)));
            const Eigen::Quaterniond qb(Eigen::Matrix3d(b.block<3, 3>(0, 0)));
            // Slerp keeps the blend a true rotation, which averaging the matrix elements would
            // not. Both 3x3 parts have to be pure rotations, since a unit quaternion holds no
            // scale.
            raw.block<3, 3>(0, 0) = qa.slerp(w, qb).toRotationMatrix();
            raw.block<3, 1>(0, 3) = (1.0 - w) * a.block<3, 1>(0, 3) + w * b.block<3, 1>(0, 3);
        }
        return relativeTo(compose(raw), t);
    }

    double TrackingSequence::quality(double t, bool nearestSample, bool zeroOutside) const
    {
        if (m_samples.empty())
            return 0.0;
        // Written as a negation so that a NaN time counts as outside.
        if (zeroOutside && !(t >= m_samples.front().timestamp && t <= m_samples.back().timestamp))
            return 0.0;
        const auto [i, w] = bracket(t);
        if (w <= 0.0)
            return sample(i).quality;
        // At exactly 0.5 the later sample wins. For qualities 0.2 and 0.8 with w = 0.25 this gives
        // 0.2, while the blend below gives 0.35.
        if (nearestSample)
            return w < 0.5 ? sample(i).quality : sample(i + 1).quality;
        return (1.0 - w) * sample(i).quality + w * sample(i + 1).quality;
    }

    void TrackingSequence::setRelativeTracking(TrackingSequence* reference)
    {
        // Walks the whole chain, because a loop through several sequences would make relativeTo
        // recurse without end.
        for (const TrackingSequence* s = reference; s; s = s->m_relative)
        {
            if (s == this)
                return;  // a reference that leads back here would have no defined pose
        }
        if (reference == m_relative)
            return;
        // Must come before m_relative is overwritten, since the old signal is reached through it.
        if (m_relative && m_relativeDeleted)
            m_relative->signalDeleted.disconnect(m_relativeDeleted.get());
        m_relativeDeleted.reset();
        m_relative = reference;
        if (m_relative)
            m_relativeDeleted = m_relative->signalDeleted.connect([this](const Data*) { m_relative = nullptr; });
        signalChanged.emitSignal();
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
