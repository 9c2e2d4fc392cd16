// MeshCreator: the UV sphere.
#include "Host/mesh/MeshCreator.h"

#include <algorithm>
#include <cmath>

namespace Veltrano::MeshCreator
{
    std::unique_ptr<Mesh> createSphere(double radius, int resolution, bool /*withTextureCoordinates*/)
    {
        constexpr double pi = 3.141592653589793;
        const int segments = std::max(3, resolution);
        const int rings = std::max(2, resolution / 2);
        auto mesh = std::make_unique<Mesh>("Sphere");
        mesh->reserve(segments * (rings - 1) + 2, 2 * segments * (rings - 1));
        const int top = mesh->addVertex(Eigen::Vector3d(0, 0, radius));
        for (int r = 1; r < rings; ++r)
        {
            const double theta = pi * r / rings;
            for (int s = 0; s < segments; ++s)
            {
                const double phi = 2 * pi * s / segments;
                mesh->addVertex(radius * Eigen::Vector3d(std::sin(theta) * std::cos(phi),
                                                         std::sin(theta) * std::sin(phi), std::cos(theta)));
            }
        }
        const int bottom = mesh->addVertex(Eigen::Vector3d(0, 0, -radius));
        auto at = [segments](int ring, int s) { return 1 + (ring - 1) * segments + (s % segments); };
        for (int s = 0; s < segments; ++s)
            mesh->addFace(Eigen::Vector3i(top, at(1, s), at(1, s + 1)));
        for (int r = 1; r + 1 < rings; ++r)
            for (int s = 0; s < segments; ++s)
            {
                mesh->addFace(Eigen::Vector3i(at(r, s), at(r + 1, s), at(r + 1, s + 1)));
                mesh->addFace(Eigen::Vector3i(at(r, s), at(r + 1, s + 1), at(r, s + 1)));
            }
        for (int s = 0; s < segments; ++s)
            mesh->addFace(Eigen::Vector3i(at(rings - 1, s), bottom, at(rings - 1, s + 1)));
        return mesh;
    }
}
