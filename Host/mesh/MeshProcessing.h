// Operations that change a mesh in place.
#pragma once

#include "Host/mesh/Mesh.h"

namespace Veltrano::MeshProcessing::Misc
{
    // Applies a homogeneous transformation to every vertex; vertex normals turn with its linear part
    // (renormalised). The mesh's own matrix is not touched.
    void burnInTransformation(Mesh& mesh, const Eigen::Matrix4d& transformation);
}
