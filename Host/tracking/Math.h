// Homogeneous 4x4 transformations for poses: a translation, and a rotation about an axis through the origin.
#pragma once

#include <Eigen/Core>

namespace Veltrano::Math
{
    // The identity with the translation t.
    Eigen::Matrix4d translationMatrix(const Eigen::Vector3d& t);
    // The rotation by `radians` (right-handed) about `axis`, which is normalised here; a zero axis gives the
    // identity.
    Eigen::Matrix4d rotationMatrix(const Eigen::Vector3d& axis, double radians);
}
