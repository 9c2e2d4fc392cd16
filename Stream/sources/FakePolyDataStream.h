// FakePolyDataStream: a poly-data stream without a device. While Running, its worker emits deep copies of its
// meshes and point clouds ("fps" frames per second, default 1, at most 1000; the period is 1000 / fps whole
// milliseconds) and afterwards swings each of them along x, colours them red and gives them normals as the
// parameters say. The content is one sphere by default, or
// copies of the meshes and point clouds of input data (which is never changed).
//
// Threads: configure(), configuration() and the add and remove operations may be called from any thread. The
// stream's mutex guards the content: each add, remove and updatePolyData() holds it for its whole work and
// emits the Configurable change signal (signalParametersChanged) while holding it, so a slot of that signal
// must not call back into an operation that takes it. Frames are emitted on the worker, without the mutex.
#pragma once

#include "Host/config/Parameter.h"
#include "Host/data/DataList.h"
#include "Stream/core/PolyDataStream.h"
#include "Stream/core/PolyDataStreamData.h"
#include "Stream/sources/FramePacer_p.h"

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Veltrano
{
    class Mesh;
    class PointCloud;

    class FakePolyDataStream : public PolyDataStream
    {
    public:
        // "Fake PolyData Stream" with one sphere mesh.
        FakePolyDataStream();
        // Copies of the list's meshes (given normals where they lack them) and point clouds, named after the
        // first mesh, else the first point cloud, else "PolyData", plus " Fake Stream"; not moving. Without any
        // mesh or point cloud: the default sphere (logged).
        explicit FakePolyDataStream(DataList data);
        // Closes the stream and waits for it first.
        ~FakePolyDataStream() override;

        // True for an empty list, or one whose every item is a mesh or a point cloud.
        static bool isCompatible(DataList data);

        // The four parameters; then, unless the content came from data, "numMeshes" (1 when absent) and
        // "numPointClouds" (0 when absent) by adding and removing spheres. Null reads nothing.
        void configure(const Properties* record) override;
        // The four parameters; unless from data, both counts (hidden).
        void configuration(Properties* record) const override;

        // A sphere mesh (with normals), or a sphere's point cloud, appended; the last one removed (nothing on an
        // empty list). Each change emits signalParametersChanged.
        void addMesh();
        void addPointCloud();
        void removeMesh();
        void removePointCloud();
        int numMeshes() const { return m_numMeshes.load(); }
        int numClouds() const { return m_numClouds.load(); }
        // Bit 0: there is a mesh; bit 1: there is a point cloud.
        int polyDataType() const;

        // Labels and attributes of the parameters; the default sphere when there is no content.
        void createPolyData();
        // Moves (when "isMoving"), colours and gives normals to the content for frame number `frame`.
        void updatePolyData(uint32_t frame);
        // Deep copies of the content, in list order.
        PolyDataStreamData::Meshes buildMeshSharedPtr() const;
        PolyDataStreamData::PointClouds buildPointCloudSharedPtr() const;
        // The move of element `index` of `count` at `frame`: a translation by 20 sin(frame pi / 5 + 2 index pi /
        // count) along x.
        Eigen::Matrix4d calculatePolyDataPosition(int frame, int index, int count) const;
        // A sphere of radius 10 with normals, as the default content.
        std::unique_ptr<Mesh> computeFakeMesh() const;

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override;
        bool stopImpl() override { return true; }
        NextCall doWork() override;

    private:
        // A new rate wakes the worker, so that it applies from the next frame; one above 1000 frames per second
        // (a period of 1 ms, the shortest in whole milliseconds) is set back to 1000, with a warning.
        void watchRate();
        void updatePolyDataLocked(uint32_t frame);
        void countsChangedLocked();

        Parameter<bool> m_isMoving;
        Parameter<int> m_fps;
        Parameter<bool> m_applyColors;
        Parameter<bool> m_applyNormals;
        uint32_t m_frameCounter = 0;  // worker only
        uint64_t m_deviceTime = 0;    // milliseconds; worker only
        bool m_fromData = false;      // set while constructing
        std::vector<std::unique_ptr<Mesh>> m_meshes;                    // guarded by m_mutex
        std::vector<std::unique_ptr<PointCloud>> m_pointClouds;         // guarded by m_mutex
        std::vector<std::vector<Eigen::Vector3d>> m_pointCloudNormals;  // guarded by m_mutex
        mutable std::mutex m_mutex;
        std::atomic<int> m_numMeshes{0};  // written under m_mutex
        std::atomic<int> m_numClouds{0};  // written under m_mutex
        Sources::FramePacer m_pacer;      // worker only
    };
}
