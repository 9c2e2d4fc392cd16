// Mesh: vertex and face storage with optional attributes.
#include "Host/mesh/Mesh.h"

#include <Eigen/Geometry>

namespace Veltrano
{
    Mesh::Mesh(const std::string& name) : Data(name) {}

    Mesh::Mesh(const Mesh& other)
        : Data(other), m_vertices(other.m_vertices), m_faces(other.m_faces), m_normals(other.m_normals),
          m_colors(other.m_colors)
    {
    }

    Mesh::~Mesh() = default;

    int Mesh::addVertex(const Eigen::Vector3d& position)
    {
        m_vertices.push_back(position);
        if (!m_normals.empty())
            m_normals.push_back(Eigen::Vector3d::Zero());
        if (!m_colors.empty())
            m_colors.push_back(Eigen::Vector4f::Ones());
        return numVertices() - 1;
    }

    bool Mesh::addFace(const Eigen::Vector3i& vertices)
    {
        for (int i = 0; i < 3; ++i)
            if (vertices[i] < 0 || vertices[i] >= numVertices())
                return false;
        m_faces.push_back(vertices);
        return true;
    }

    void Mesh::reserve(int vertices, int faces)
    {
        m_vertices.reserve(static_cast<size_t>(vertices > 0 ? vertices : 0));
        m_faces.reserve(static_cast<size_t>(faces > 0 ? faces : 0));
    }

    void Mesh::setVertexNormal(int vertex, const Eigen::Vector3d& normal)
    {
        if (vertex < 0 || vertex >= numVertices())
            return;
        if (m_normals.empty())
            m_normals.assign(m_vertices.size(), Eigen::Vector3d::Zero());
        m_normals[static_cast<size_t>(vertex)] = normal;
    }

    void Mesh::setVertexColor(int vertex, const Eigen::Vector4f& color)
    {
        if (vertex < 0 || vertex >= numVertices())
            return;
        if (m_colors.empty())
            m_colors.assign(m_vertices.size(), Eigen::Vector4f::Ones());
        m_colors[static_cast<size_t>(vertex)] = color;
    }

    Geometry::AlignedBox Mesh::bounds() const
    {
        Geometry::AlignedBox box;
        for (const auto& v : m_vertices)
            box.extend(v);
        return box;
    }

    void Mesh::setVertexPosition(int vertex, const Eigen::Vector3d& position)
    {
        if (vertex < 0 || vertex >= numVertices())
            return;
        m_vertices[static_cast<size_t>(vertex)] = position;
    }

    void Mesh::computeVertexNormals(int /*weighting*/)
    {
        std::vector<Eigen::Vector3d> sums(m_vertices.size(), Eigen::Vector3d::Zero());
        for (const auto& f : m_faces)
        {
            const Eigen::Vector3d& a = m_vertices[static_cast<size_t>(f[0])];
            const Eigen::Vector3d& b = m_vertices[static_cast<size_t>(f[1])];
            const Eigen::Vector3d& c = m_vertices[static_cast<size_t>(f[2])];
            // The cross product's length is twice the area: the sum is area-weighted as it stands.
            const Eigen::Vector3d n = (b - a).cross(c - a);
            for (int i = 0; i < 3; ++i)
                sums[static_cast<size_t>(f[i])] += n;
        }
        for (auto& n : sums)
        {
            const double norm = n.norm();
            n = norm > 0.0 ? Eigen::Vector3d(n / norm) : Eigen::Vector3d::Zero();
        }
        m_normals = std::move(sums);
    }

    void Mesh::setVertexColor(int vertex, const Eigen::Vector3f& rgb, float alpha)
    {
        setVertexColor(vertex, Eigen::Vector4f(rgb[0], rgb[1], rgb[2], alpha));
    }
}
