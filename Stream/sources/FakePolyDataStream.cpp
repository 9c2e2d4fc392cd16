// FakePolyDataStream: content from data or spheres, the frame step, the per-frame moves and the counts.
#include "Stream/sources/FakePolyDataStream.h"

#include "Host/algorithm/MeshToPointCloudAlgorithm.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/MeshCreator.h"
#include "Host/mesh/MeshProcessing.h"
#include "Host/mesh/PointCloud.h"

#include <algorithm>
#include <cmath>

namespace Veltrano
{
    namespace
    {
        // Keeps lists of meshes and point clouds, sends copies of them as frames and changes the
        // originals between frames. A constructor fills the lists, createPolyData() supplies a
        // sphere if both are empty, and updatePolyData(0) applies the parameters. After that
        // doWork() copies the lists under m_mutex, emits the copy unlocked and prepares the next
        // frame. Methods ending in Locked expect the caller to hold m_mutex. Two atomic counts
        // mirror the list sizes, so that they can be read without it.
        constexpr double kPi = 3.141592653589793;
        constexpr int kWeighting = 3;
        const char* const kCategory = "Stream.FakePolyDataStream";
        // Meshes and point clouds a record may ask for: each is a sphere of its own, built on the calling thread.
        constexpr int kMostShapes = 100;
    }

    // The content is ready before the stream is opened. At frame 0 a single mesh gets the angle 0
    // and so a zero shift, which means the sphere starts in its place although "isMoving" is on.
    FakePolyDataStream::FakePolyDataStream()
        : PolyDataStream("Fake PolyData Stream")
        , m_isMoving("isMoving", true, this)
        , m_fps("fps", 1, this)
        , m_applyColors("applyColors", false, this)
        , m_applyNormals("applyNormals", true, this)
    {
        watchRate();
        createPolyData();
        updatePolyData(0);
    }

    FakePolyDataStream::FakePolyDataStream(DataList data)
        : PolyDataStream("PolyData Stream")
        , m_isMoving("isMoving", true, this)
        , m_fps("fps", 1, this)
        , m_applyColors("applyColors", false, this)
        , m_applyNormals("applyNormals", true, this)
    {
        watchRate();
        // Must come before updatePolyData(0) below. With three meshes, frame 0 would otherwise
        // shift the second by 20 sin(2 pi / 3), about 17.3, and the copies would no longer lie
        // where the input had them.
        m_isMoving = false;
        const std::vector<Mesh*> surfaces = data.getSurfaces();
        const std::vector<PointCloud*> clouds = data.getPointClouds();
        std::string baseName;
        if (surfaces.empty() && clouds.empty())
        {
            VELTRANO_LOG(2, "",
                         "The DataList given to FakePolyDataStream doesn't have a single Mesh or PointCloud. Using "
                         "default constructor behaviour.");
            baseName = "PolyData";
        }
        else
        {
            // From here on configure() and configuration() leave the shape counts alone, since
            // content copied from data can't be rebuilt from two numbers.
            m_fromData = true;
            for (const Mesh* mesh : surfaces)
            {
                if (!mesh)
                {
                    VELTRANO_LOG(3, "", "Invalid Mesh object in input DataList, ignoring entry!");
                    continue;
                }
                m_meshes.push_back(std::make_unique<Mesh>(*mesh));
            }
            // Only meshes without normals are computed; normals that came with the data are kept
            // as they are.
            for (auto& mesh : m_meshes)
                if (!mesh->hasVertexNormals())
                    mesh->computeVertexNormals(kWeighting);
            if (!m_meshes.empty())
                baseName = m_meshes.front()->name();
            for (const PointCloud* cloud : clouds)
            {
                if (!cloud)
                {
                    VELTRANO_LOG(3, "", "Invalid PointCloud object in input DataList, ignoring entry!");
                    continue;
                }
                m_pointClouds.push_back(std::make_unique<PointCloud>(*cloud));
                // Kept apart from the cloud because switching "applyNormals" off empties the
                // cloud's own normals, and this list is what they are restored from. Entry i
                // belongs to cloud i, so both lists must grow and shrink together.
                m_pointCloudNormals.push_back(cloud->normals());
            }
            // An empty baseName means that there is no mesh or that the first one has no name; in
            // both cases the first cloud's name is used.
            if (baseName.empty() && !m_pointClouds.empty())
                baseName = m_pointClouds.front()->name();
        }
        setName(baseName + " Fake Stream");
        createPolyData();
        updatePolyData(0);
    }

    FakePolyDataStream::~FakePolyDataStream()
    {
        // Has to happen in this destructor: the worker calls doWork() and uses the lists, the
        // mutex and the pacer, which are destroyed as soon as this body ends.
        closeAsync().wait();
    }

    bool FakePolyDataStream::isCompatible(DataList data)
    {
        if (data.empty())
            return true;
        // Each item must be counted in one of the two lists: one mesh and one item of another kind
        // give 1 + 0 against a size of 2, so false.
        return data.getSurfaces().size() + data.getPointClouds().size() == data.size();
    }

    int FakePolyDataStream::polyDataType() const
    {
        // A mesh together with a cloud gives 1 | 2 = 3, and no content gives 0. It reads the
        // atomic counts and so needs no lock.
        return (numMeshes() > 0 ? 1 : 0) | (numClouds() > 0 ? 2 : 0);
    }

    // Must follow each change of either list, before m_mutex is released. The copies let a slot of
    // signalParametersChanged read the counts, or call configuration(), while the emitting method
    // still holds the mutex.
    void FakePolyDataStream::countsChangedLocked()
    {
        m_numMeshes = static_cast<int>(m_meshes.size());
        m_numClouds = static_cast<int>(m_pointClouds.size());
    }

    std::unique_ptr<Mesh> FakePolyDataStream::computeFakeMesh() const
    {
        std::unique_ptr<Mesh> sphere = MeshCreator::createSphere(10.0, 32, false);
        // addPointCloud() takes its stored normals from this sphere, so they have to be there
        // before it is returned.
        sphere->computeVertexNormals(kWeighting);
        return sphere;
    }

    void FakePolyDataStream::createPolyData()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_isMoving.setLabel("Is Moving");
        m_fps.setLabel("FPS");
        m_applyColors.setLabel("Apply Colors");
        m_applyNormals.setLabel("Apply Normals");
        // 0 sends no frame (the stream stays Running), as the other simulated sources' rate boxes offer it.
        m_fps.setRange(0, 1000);
        // Data with point clouds only gets no sphere; both lists have to be empty.
        if (m_meshes.empty() && m_pointClouds.empty())
            m_meshes.push_back(computeFakeMesh());
        countsChangedLocked();
    }

    // The angle advances by 36 degrees a frame, so the shifts repeat every 10 frames, and the
    // elements are spread evenly over the circle. With two elements at frame 1 the angles are 36
    // and 216 degrees, giving shifts of about +11.8 and -11.8. The count must not be 0; the
    // callers pass the size of the list they are looping over.
    Eigen::Matrix4d FakePolyDataStream::calculatePolyDataPosition(int frame, int index, int count) const
    {
        const double angle = frame * kPi / 5 + 2 * index * kPi / count;
        Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
        move(0, 3) = 20 * std::sin(angle);
        return move;
    }

    void FakePolyDataStream::updatePolyData(uint32_t frame)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        updatePolyDataLocked(frame);
    }

    void FakePolyDataStream::updatePolyDataLocked(uint32_t frame)
    {
        // Each parameter is read once, so that a change made meanwhile can't treat the elements of
        // one frame differently.
        const bool moving = m_isMoving.value();
        const bool colors = m_applyColors.value();
        const bool normals = m_applyNormals.value();
        const int f = static_cast<int32_t>(frame);
        for (size_t i = 0; i < m_meshes.size(); ++i)
        {
            Mesh& mesh = *m_meshes[i];
            if (moving)
                MeshProcessing::Misc::burnInTransformation(
                    mesh, calculatePolyDataPosition(f, static_cast<int>(i), static_cast<int>(m_meshes.size())));
            // Red is given only to a mesh without colours, so the vertices are not visited again
            // on each frame. Since "applyColors" starts as false, colours that came with input
            // data are already removed by the update in the constructor.
            if (colors && !mesh.hasVertexColors())
            {
                for (int v = 0; v < mesh.numVertices(); ++v)
                    mesh.setVertexColor(v, Eigen::Vector3f(1, 0, 0), 1.0f);
            }
            else if (!colors)
                mesh.removeVertexColors();
            // Mesh normals can be computed again from the mesh, so unlike those of the clouds they
            // need no stored copy.
            if (normals && !mesh.hasVertexNormals())
                mesh.computeVertexNormals(kWeighting);
            else if (!normals)
                mesh.removeVertexNormals();
        }
        for (size_t i = 0; i < m_pointClouds.size(); ++i)
        {
            PointCloud& cloud = *m_pointClouds[i];
            if (moving)
                cloud.transformPointCloud(
                    calculatePolyDataPosition(f, static_cast<int>(i), static_cast<int>(m_pointClouds.size())));
            if (colors && cloud.colors().empty())
                cloud.setColors(std::vector<Eigen::Vector3d>(static_cast<size_t>(cloud.size()), Eigen::Vector3d(1, 0, 0)));
            else if (!colors)
                cloud.setColors({});
            // The stored normals still fit after any number of moves, because the moves are pure
            // translations and leave directions unchanged.
            if (normals && !cloud.hasNormals())
                cloud.setNormals(m_pointCloudNormals[i]);
            else if (!normals)
                cloud.setNormals({});
        }
    }

    // Takes no lock itself. doWork() calls it with m_mutex held, and a std::mutex must not be
    // locked twice by one thread.
    PolyDataStreamData::Meshes FakePolyDataStream::buildMeshSharedPtr() const
    {
        PolyDataStreamData::Meshes out;
        out.reserve(m_meshes.size());
        // Receivers may keep a frame for as long as they like; sharing the stream's own mesh would
        // let the next update change it under them.
        for (const auto& mesh : m_meshes)
            out.push_back(std::make_shared<const Mesh>(*mesh));
        return out;
    }

    // Needs m_mutex held by the caller, as buildMeshSharedPtr() does.
    PolyDataStreamData::PointClouds FakePolyDataStream::buildPointCloudSharedPtr() const
    {
        PolyDataStreamData::PointClouds out;
        out.reserve(m_pointClouds.size());
        for (const auto& cloud : m_pointClouds)
            out.push_back(std::make_shared<const PointCloud>(*cloud));
        return out;
    }

    // The new count also enters the angle of the meshes already there, so their phases shift from
    // the next update on.
    void FakePolyDataStream::addMesh()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_meshes.push_back(computeFakeMesh());
        countsChangedLocked();
        signalParametersChanged.emitSignal();
    }

    void FakePolyDataStream::addPointCloud()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::unique_ptr<Mesh> sphere = computeFakeMesh();
        MeshToPointCloudAlgorithm conversion(sphere.get());
        conversion.compute();
        OwningDataList output = conversion.takeOutput();
        std::unique_ptr<PointCloud> cloud;
        // Takes the first point cloud out of the output. Items before it are destroyed at the end
        // of their round, the rest together with the list.
        while (std::unique_ptr<Data> item = output.extractFirst())
        {
            if (dynamic_cast<PointCloud*>(item.get()))
            {
                // Ownership moves from the Data pointer to the typed one; the dynamic_cast just
                // above has established the type.
                cloud.reset(static_cast<PointCloud*>(item.release()));
                break;
            }
        }
        // A conversion without a point cloud adds nothing, so the normals list stays parallel to the clouds.
        if (!cloud)
            return;
        m_pointClouds.push_back(std::move(cloud));
        m_pointCloudNormals.push_back(sphere->vertexNormals());
        countsChangedLocked();
        signalParametersChanged.emitSignal();
    }

    void FakePolyDataStream::removeMesh()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_meshes.empty())
            return;
        m_meshes.pop_back();
        countsChangedLocked();
        signalParametersChanged.emitSignal();
    }

    void FakePolyDataStream::removePointCloud()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pointClouds.empty())
            return;
        m_pointClouds.pop_back();
        // Removed together with its cloud, or a cloud added later would be paired with the wrong
        // normals.
        m_pointCloudNormals.pop_back();
        countsChangedLocked();
        signalParametersChanged.emitSignal();
    }

    void FakePolyDataStream::configure(const Properties* record)
    {
        Configurable::configure(record);
        if (!record || m_fromData)
            return;
        // The counts as declared: one outside the range is set to the nearest within, anything else refused (and
        // read as absent), each with one warning. An absent count keeps the shapes there are. The rate is a
        // parameter, which keeps its range itself.
        Properties counts;
        for (const char* key : {"numMeshes", "numPointClouds"})
            if (const Properties::Value* value = record->value(key))
                counts.setValue(key, *value);
        const Properties checked = withoutRefusedValues(counts, kCategory);
        // Starting from the present counts makes an absent key a change of nothing. With one mesh
        // and "numMeshes" 3, the first loop below adds two; without the key, neither mesh loop
        // runs.
        int meshes = numMeshes();
        int clouds = numClouds();
        checked.param("numMeshes", meshes);
        checked.param("numPointClouds", clouds);
        // No lock here: each add and remove takes the mutex itself (holding it here would deadlock them).
        // A conversion that yields no point cloud must not loop forever, hence the bounded attempts.
        while (numMeshes() < meshes)
            addMesh();
        while (numMeshes() > meshes)
            removeMesh();
        for (int attempts = clouds - numClouds(); numClouds() < clouds && attempts > 0; --attempts)
            addPointCloud();
        while (numClouds() > clouds)
            removePointCloud();
    }

    void FakePolyDataStream::configuration(Properties* record) const
    {
        Configurable::configuration(record);
        if (!record || m_fromData)
            return;
        record->setParam("numMeshes", static_cast<uint64_t>(numMeshes()));
        record->setParamAttribute("numMeshes", "hidden", "true");
        record->setParam("numPointClouds", static_cast<uint64_t>(numClouds()));
        record->setParamAttribute("numPointClouds", "hidden", "true");
        for (const char* count : {"numMeshes", "numPointClouds"})
            ValueCheck::declareRange(*record, count, 0, kMostShapes);
    }

    void FakePolyDataStream::watchRate()
    {
        // The rate is kept within its range by the parameter itself; a new one takes effect at once.
        m_fps.signalValueChanged.connect([this] { rescheduleWork(); });
    }

    bool FakePolyDataStream::startImpl()
    {
        // Only the pacer starts afresh. The frame counter and the device time go on from the
        // previous run, so a stopped stream resumes its swing where it left it.
        m_pacer.reset();
        return true;
    }

    Stream::NextCall FakePolyDataStream::doWork()
    {
        // Read once, so that the test for 0 and the division below see the same rate.
        const int fps = m_fps.value();
        const auto entry = Sources::FramePacer::Entry::now();
        if (fps <= 0)
            return m_pacer.schedule(entry, std::nullopt);
        // Whole milliseconds, as ever (60 frames per second give 16 ms); never 0, which would call back at once
        // and leave the device time standing.
        const int periodMs = std::max(1000 / fps, 1);
        // A changed rate wakes the worker at once, possibly before the next frame is due. Such a
        // call returns the remaining wait and leaves the content, the counter and the device time
        // untouched.
        if (auto wait = m_pacer.early(entry, std::chrono::milliseconds(periodMs)))
            return *wait;

        auto frame = std::make_shared<PolyDataStreamData>(this);
        {
            // Held only while copying. The emission below runs without it, so a receiver may add
            // or remove shapes from its slot without a deadlock.
            std::lock_guard<std::mutex> lock(m_mutex);
            // With both lists empty a frame still goes out, carrying only its timestamps.
            if (!m_meshes.empty())
                frame->setMeshes(buildMeshSharedPtr());
            if (!m_pointClouds.empty())
                frame->setPointClouds(buildPointCloudSharedPtr());
            frame->setTimestampDevice(m_deviceTime);
        }
        const auto out = Sources::FramePacer::Entry::now();
        frame->setTimestampArrival(m_pacer.stamp(out.system));
        signalStreamData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
        // Advances by the nominal period, not by measured time: at 60 frames per second the frames
        // carry 0, 16, 32 and so on, however late the worker ran.
        m_deviceTime += static_cast<uint64_t>(periodMs);
        // Comes after the emission, so the first frame shows the content as the constructor left
        // it and the second shows update 1.
        updatePolyData(++m_frameCounter);
        return m_pacer.schedule(entry, std::chrono::milliseconds(periodMs), out.steady);
    }
}
