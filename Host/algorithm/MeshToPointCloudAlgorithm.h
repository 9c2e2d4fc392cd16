// Converts a mesh into a point cloud: one point per vertex, in vertex order, with the vertex normals and the
// colours (rgb) when the mesh has them. The mesh must outlive compute(); it is not changed.
#pragma once

#include "Host/algorithm/Algorithm.h"

#include <memory>

namespace Veltrano
{
    class Mesh;
    class PointCloud;

    class MeshToPointCloudAlgorithm : public Algorithm
    {
    public:
        // A null mesh makes compute() fail (status Error, no output).
        explicit MeshToPointCloudAlgorithm(const Mesh* mesh);
        ~MeshToPointCloudAlgorithm() override;

        void compute() override;
        // The point cloud of the last compute(), once.
        OwningDataList takeOutput() override;

    private:
        const Mesh* m_mesh;
        std::unique_ptr<PointCloud> m_output;
    };
}
