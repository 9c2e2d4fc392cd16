// MeshProcessing: burning a transformation into the vertices.
#include "Host/mesh/MeshProcessing.h"

#include <Eigen/LU>

namespace Veltrano::MeshProcessing::Misc
{
    void burnInTransformation(Mesh& mesh, const Eigen::Matrix4d& transformation)
    {
        const Eigen::Matrix3d linear = transformation.block<3, 3>(0, 0);
        const Eigen::Vector3d offset = transformation.block<3, 1>(0, 3);
        for (int i = 0; i < mesh.numVertices(); ++i)
            mesh.setVertexPosition(i, linear * mesh.vertices()[static_cast<size_t>(i)] + offset);
        if (!mesh.hasVertexNormals())
            return;
        const Eigen::Matrix3d normalMatrix = linear.inverse().transpose();
        for (int i = 0; i < mesh.numVertices(); ++i)
        {
            const Eigen::Vector3d turned = normalMatrix * mesh.vertexNormals()[static_cast<size_t>(i)];
            const double norm = turned.norm();
            mesh.setVertexNormal(i, norm > 0.0 ? Eigen::Vector3d(turned / norm) : turned);
        }
    }
}
