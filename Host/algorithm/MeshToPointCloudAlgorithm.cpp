// MeshToPointCloudAlgorithm: vertices, normals and colours copied into a point cloud.
#include "Host/algorithm/MeshToPointCloudAlgorithm.h"

#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"

namespace Veltrano
{
    MeshToPointCloudAlgorithm::MeshToPointCloudAlgorithm(const Mesh* mesh) : m_mesh(mesh) {}

    MeshToPointCloudAlgorithm::~MeshToPointCloudAlgorithm() = default;

    void MeshToPointCloudAlgorithm::compute()
    {
        // Dropped before the mesh check, so a failed run leaves no earlier cloud for takeOutput()
        // to hand out.
        m_output.reset();
        if (!m_mesh)
        {
            setStatus(Error);
            return;
        }
        auto cloud = std::make_unique<PointCloud>(m_mesh->name());
        cloud->setPoints(m_mesh->vertices());
        if (m_mesh->hasVertexNormals())
            cloud->setNormals(m_mesh->vertexNormals());
        if (m_mesh->hasVertexColors())
        {
            // Components 0 to 2 of each mesh colour are widened to double without rescaling; any
            // further component is left out.
            std::vector<Eigen::Vector3d> colors;
            colors.reserve(m_mesh->vertexColors().size());
            for (const auto& c : m_mesh->vertexColors())
                colors.emplace_back(c[0], c[1], c[2]);
            cloud->setColors(std::move(colors));
        }
        // Stored only once points, normals and colours are all in place, so takeOutput() never
        // sees a half-filled cloud.
        m_output = std::move(cloud);
        setStatus(Success);
    }

    OwningDataList MeshToPointCloudAlgorithm::takeOutput()
    {
        OwningDataList out;
        // The move empties m_output: a second call without a new compute() returns an empty list.
        if (m_output)
            out.add(std::move(m_output));
        return out;
    }
}
