// Data: locked name and matrix, the deletion signal and the modality names.
#include "Host/data/Data.h"

#include <Eigen/LU>

namespace Veltrano
{
    Data::Data(std::string name) : m_name(std::move(name)), m_components(this) {}

    // name() and matrix() lock the other item one after the other, so a change made between them
    // can reach the copy in part. The mutex, the signals and the deletion flag start fresh.
    Data::Data(const Data& other) : m_name(other.name()), m_matrix(other.matrix()), m_components(other.m_components)
    {
        // A copied list has no owner, and components added later get their parent from it.
        m_components.setOwner(this);
    }

    Data::~Data()
    {
        announceDeletion();
    }

    void Data::announceDeletion()
    {
        // The flag is set before the signal goes out, so ~Data, or a call from a slot, does not
        // announce a second time.
        if (m_deletionAnnounced)
            return;
        m_deletionAnnounced = true;
        signalDeleted.emitSignal(this);
    }

    std::string Data::name() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_name;
    }

    void Data::setName(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_name = name;
    }

    void Data::setMatrixFromWorld(const Eigen::Matrix4d& m)
    {
        // The matrix must be invertible. Passing through the virtual setMatrix() keeps an override
        // and the change signal in play.
        setMatrix(m.inverse());
    }

    void Data::setMatrixToWorld(const Eigen::Matrix4d& m)
    {
        setMatrix(m);
    }

    Eigen::Matrix4d Data::matrixFromWorld() const
    {
        // The inverse is computed on each call, not stored: a shift by 5 along x comes back as a
        // shift by -5.
        return matrix().inverse();
    }

    Eigen::Matrix4d Data::matrixToWorld() const
    {
        return matrix();
    }

    Eigen::Matrix4d Data::matrix() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_matrix;
    }

    void Data::setMatrix(const Eigen::Matrix4d& m)
    {
        {
            // The lock ends before the signal is emitted, because a slot that calls matrix() would
            // otherwise block on this non-recursive mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_matrix = m;
        }
        signalTransformationChanged.emitSignal(this);
    }

    Geometry::AlignedBox Data::bounds() const
    {
        return Geometry::AlignedBox();
    }

    std::string Data::modalityString(Modality modality)
    {
        switch (modality)
        {
        case MODALITY_XRAY: return "X-Ray ";
        case MODALITY_CT: return "Computed Tomography ";
        case MODALITY_MR: return "MRI ";
        case MODALITY_ULTRASOUND: return "Ultrasound ";
        case MODALITY_VIDEO: return "Video ";
        case MODALITY_NM: return "Nuclear Medicine ";
        case MODALITY_OCT: return "Optical Coherence Tomography ";
        case MODALITY_LABEL: return "Label Map ";
        case MODALITY_DISTANCE: return "Distance Map ";
        default: return "";
        }
    }
}
