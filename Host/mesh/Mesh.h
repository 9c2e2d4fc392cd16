// A triangle mesh: vertices, triangular faces (vertex indices), and optional per-vertex normals and colours.
// A Data item; copies are deep. Usable as a base class. Not synchronised: a mesh shared in a frame is read-only.
#pragma once

#include "Host/core/OutputEigenVectorWrapper.h"
#include "Host/data/Data.h"

#include <Eigen/Core>

#include <vector>

namespace Veltrano
{
    class Mesh : public Data
    {
    public:
        explicit Mesh(const std::string& name = "");
        Mesh(const Mesh& other);
        ~Mesh() override;

        // Returns the new vertex's index.
        int addVertex(const Eigen::Vector3d& position);
        // Adds a triangle of three existing vertex indices; false (nothing added) when one is out of range.
        bool addFace(const Eigen::Vector3i& vertices);

        // Makes room for that many vertices and faces in one allocation each (a reader that knows the counts).
        void reserve(int vertices, int faces);

        int numVertices() const { return static_cast<int>(m_vertices.size()); }
        int numFaces() const { return static_cast<int>(m_faces.size()); }
        const std::vector<Eigen::Vector3d>& vertices() const { return m_vertices; }
        const std::vector<Eigen::Vector3i>& faces() const { return m_faces; }
        const Eigen::Vector3i& faceVertices(int face) const { return m_faces.at(static_cast<size_t>(face)); }
        // Moves a vertex; an index out of range does nothing.
        void setVertexPosition(int vertex, const Eigen::Vector3d& position);

        // Normals and colours are per vertex; setting one on a mesh without them creates them for all
        // vertices (zero normals, opaque white).
        bool hasVertexNormals() const { return !m_normals.empty(); }
        const std::vector<Eigen::Vector3d>& vertexNormals() const { return m_normals; }
        void setVertexNormal(int vertex, const Eigen::Vector3d& normal);
        void removeVertexNormals() { m_normals.clear(); }
        // Replaces the vertex normals by the unit sum of the normals of the faces around each vertex, each face
        // weighted by its area (weighting 3; every value is taken as 3 here). A vertex without a face, or with
        // faces of no area, gets the zero normal.
        void computeVertexNormals(int weighting);
        bool hasVertexColors() const { return !m_colors.empty(); }
        const std::vector<Eigen::Vector4f>& vertexColors() const { return m_colors; }
        void setVertexColor(int vertex, const Eigen::Vector4f& color);
        // The colour (rgb, alpha).
        void setVertexColor(int vertex, const Eigen::Vector3f& rgb, float alpha);
        void removeVertexColors() { m_colors.clear(); }

        // Corner attributes: a normal or colour for one vertex of one face (a half-edge ending at the vertex), kept
        // beside the per-vertex ones. Ignored unless the vertex is one of the face's three; the first setting
        // makes room for every corner of every face.
        void setHalfedgeNormal(int vertex, int face, const Eigen::Vector3d& normal);
        void setHalfedgeColor(int vertex, int face, const Eigen::Vector4f& color);
        bool hasHalfedgeNormals() const { return !m_halfedgeNormals.empty(); }
        bool hasHalfedgeColors() const { return !m_halfedgeColors.empty(); }
        // The corner's value; zero when the mesh has none for it.
        Eigen::Vector3d halfedgeNormal(int vertex, int face) const;
        Eigen::Vector4f halfedgeColor(int vertex, int face) const;

        // Empties the mesh: vertices, faces and every attribute. The name stays.
        void clear();
        // Takes the other's vertices, faces and every attribute in place of its own. The name stays.
        void replaceContent(const Mesh& other);

        // The buffers a renderer draws from, in one call. With `perHalfedge` false: the positions are the
        // vertices, the triangles the faces, the normals and colours the per-vertex ones. Normals and colours go
        // only to requested outputs; with `skipAbsentNormals` (`skipAbsentColors`) a mesh without them leaves
        // that output empty, otherwise it gets zero normals (opaque white). Texture coordinates are none here.
        // With `perHalfedge` every face corner gets its own vertex (positions, normals and colours by corner,
        // the corner's own value where one is set), and `vertexIndices` and `faceIndices`, when given, tell the
        // original vertex and face of each.
        void requestRenderingBuffers(bool perHalfedge, Utils::OutputEigenVectorWrapper<Eigen::Vector3f>& positions,
                                     Utils::OutputEigenVectorWrapper<Eigen::Vector3i>& triangles,
                                     Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector3f>& normals,
                                     Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector4f>& colors,
                                     Utils::OptionalOutputEigenVectorWrapper<Eigen::Vector2f>& textureCoordinates,
                                     std::vector<unsigned int>* vertexIndices, std::vector<unsigned int>* faceIndices,
                                     bool skipAbsentNormals, bool skipAbsentColors) const;

        Geometry::AlignedBox bounds() const override;

    private:
        // The corner of `vertex` in `face` (0-2), or -1.
        int cornerOf(int vertex, int face) const;

        std::vector<Eigen::Vector3d> m_vertices;
        std::vector<Eigen::Vector3i> m_faces;
        std::vector<Eigen::Vector3d> m_normals;
        std::vector<Eigen::Vector4f> m_colors;
        // Three per face, by corner; empty until one is set.
        std::vector<Eigen::Vector3d> m_halfedgeNormals;
        std::vector<Eigen::Vector4f> m_halfedgeColors;
    };
}
