// Math: translation and axis-angle rotation matrices.
#include "Host/tracking/Math.h"

#include <Eigen/Geometry>

namespace Veltrano::Math
{
    // Builds 4x4 matrices for column vectors, with the translation in the last column and the
    // rotation in the upper left 3x3 block.
    Eigen::Matrix4d translationMatrix(const Eigen::Vector3d& t)
    {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.block<3, 1>(0, 3) = t;
        return m;
    }

    Eigen::Matrix4d rotationMatrix(const Eigen::Vector3d& axis, double radians)
    {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        const double norm = axis.norm();
        // Dividing by a zero norm would fill the rotation with NaN.
        if (norm == 0.0)
            return m;
        m.block<3, 3>(0, 0) = Eigen::AngleAxisd(radians, axis / norm).toRotationMatrix();
        return m;
    }
}
