// Mesh: vertex and face storage with optional attributes.
#include "Host/mesh/Mesh.h"

#include <Eigen/Geometry>

namespace Veltrano
{
    Mesh::Mesh(const std::string& name) : Data(name) {}

    Mesh::Mesh(const Mesh& other)
        : Data(other), m_vertices(other.m_vertices), m_faces(other.m_faces), m_normals(other.m_normals),
          m_colors(other.m_colors), m_halfedgeNormals(other.m_halfedgeNormals),
          m_halfedgeColors(other.m_halfedgeColors)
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

    int Mesh::cornerOf(int vertex, int face) const
    {
        if (face < 0 || face >= numFaces())
            return -1;
        const Eigen::Vector3i& f = m_faces[static_cast<size_t>(face)];
        for (int corner = 0; corner < 3; ++corner)
            if (f[corner] == vertex)
                return corner;
        return -1;
    }

    void Mesh::setHalfedgeNormal(int vertex, int face, const Eigen::Vector3d& normal)
    {
        const int corner = cornerOf(vertex, face);
        if (corner < 0)
            return;
        m_halfedgeNormals.resize(m_faces.size() * 3, Eigen::Vector3d::Zero());
        m_halfedgeNormals[static_cast<size_t>(face) * 3 + static_cast<size_t>(corner)] = normal;
    }

    void Mesh::setHalfedgeColor(int vertex, int face, const Eigen::Vector4f& color)
    {
        const int corner = cornerOf(vertex, face);
        if (corner < 0)
            return;
        m_halfedgeColors.resize(m_faces.size() * 3, Eigen::Vector4f::Ones());
        m_halfedgeColors[static_cast<size_t>(face) * 3 + static_cast<size_t>(corner)] = color;
    }

    Eigen::Vector3d Mesh::halfedgeNormal(int vertex, int face) const
    {
        const int corner = cornerOf(vertex, face);
        const size_t at = static_cast<size_t>(face) * 3 + static_cast<size_t>(corner);
        return corner < 0 || at >= m_halfedgeNormals.size() ? Eigen::Vector3d::Zero() : m_halfedgeNormals[at];
    }

    Eigen::Vector4f Mesh::halfedgeColor(int vertex, int face) const
    {
        const int corner = cornerOf(vertex, face);
        const size_t at = static_cast<size_t>(face) * 3 + static_cast<size_t>(corner);
        return corner < 0 || at >= m_halfedgeColors.size() ? Eigen::Vector4f::Zero() : m_halfedgeColors[at];
    }

    void Mesh::clear()
    {
        m_vertices.clear();
        m_faces.clear();
        m_normals.clear();
        m_colors.clear();
        m_halfedgeNormals.clear();
        m_halfedgeColors.clear();
    }

    void Mesh::replaceContent(const Mesh& other)
    {
        if (&other == this)
            return;
        m_vertices = other.m_vertices;
        m_faces = other.m_faces;
        m_normals = other.m_normals;
        m_colors = other.m_colors;
        m_halfedgeNormals = other.m_halfedgeNormals;
        m_halfedgeColors = other.m_halfedgeColors;
    }

    void Mesh::requestRenderingBuffers(bool perHalfedge, Utils::OutputEigenVectorWrapper<Eigen::Vector3f>& positions,
                                       Utils::OutputEigenVectorWrapper<Eigen::Vector3i>& triangles,
                                       Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector3f>& normals,
                                       Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector4f>& colors,
                                       Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector2f>& textureCoordinates,
                                       std::vector<unsigned int>* vertexIndices,
                                       std::vector<unsigned int>* faceIndices, bool skipAbsentNormals,
                                       bool skipAbsentColors) const
    {
        (void)textureCoordinates;  // this mesh has none
        const bool giveNormals = normals.requested() && (hasVertexNormals() || !skipAbsentNormals);
        const bool giveColors = colors.requested() && (hasVertexColors() || !skipAbsentColors);
        const auto vertexNormal = [&](size_t v) {
            return v < m_normals.size() ? m_normals[v] : Eigen::Vector3d::Zero().eval();
        };
        const auto vertexColor = [&](size_t v) {
            return v < m_colors.size() ? m_colors[v] : Eigen::Vector4f::Ones().eval();
        };
        if (!perHalfedge)
        {
            positions.set(m_vertices);
            triangles.set(m_faces);
            if (giveNormals)
            {
                std::vector<Eigen::Vector3d> all(m_vertices.size());
                for (size_t v = 0; v < all.size(); ++v)
                    all[v] = vertexNormal(v);
                normals.set(all);
            }
            if (giveColors)
            {
                std::vector<Eigen::Vector4f> all(m_vertices.size());
                for (size_t v = 0; v < all.size(); ++v)
                    all[v] = vertexColor(v);
                colors.set(all);
            }
            return;
        }
        std::vector<Eigen::Vector3d> cornerPositions;
        std::vector<Eigen::Vector3i> cornerTriangles;
        std::vector<Eigen::Vector3d> cornerNormals;
        std::vector<Eigen::Vector4f> cornerColors;
        if (vertexIndices)
            vertexIndices->clear();
        if (faceIndices)
            faceIndices->clear();
        for (size_t f = 0; f < m_faces.size(); ++f)
        {
            for (int corner = 0; corner < 3; ++corner)
            {
                const size_t v = static_cast<size_t>(m_faces[f][corner]);
                const size_t at = f * 3 + static_cast<size_t>(corner);
                cornerPositions.push_back(m_vertices[v]);
                cornerNormals.push_back(at < m_halfedgeNormals.size() ? m_halfedgeNormals[at] : vertexNormal(v));
                cornerColors.push_back(at < m_halfedgeColors.size() ? m_halfedgeColors[at] : vertexColor(v));
                if (vertexIndices)
                    vertexIndices->push_back(static_cast<unsigned int>(v));
                if (faceIndices)
                    faceIndices->push_back(static_cast<unsigned int>(f));
            }
            const int first = static_cast<int>(f * 3);
            cornerTriangles.emplace_back(first, first + 1, first + 2);
        }
        positions.set(cornerPositions);
        triangles.set(cornerTriangles);
        if (normals.requested() && (hasVertexNormals() || hasHalfedgeNormals() || !skipAbsentNormals))
            normals.set(cornerNormals);
        if (colors.requested() && (hasVertexColors() || hasHalfedgeColors() || !skipAbsentColors))
            colors.set(cornerColors);
    }
}
