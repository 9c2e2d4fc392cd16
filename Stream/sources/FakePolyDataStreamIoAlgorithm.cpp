// FakePolyDataStreamIoAlgorithm: the four content actions.
#include "Stream/sources/FakePolyDataStreamIoAlgorithm.h"

#include "Host/core/Log.h"

namespace Veltrano
{
    // Offers the editing of a simulated poly-data stream as four named actions. Each registered
    // action calls the method of the same name through a member pointer; the method fetches the
    // stream with fakeStream(), applies the change, logs the count and sets the status. The stream
    // itself belongs to the base class's side and is looked up on each call.
    FakePolyDataStreamIoAlgorithm::FakePolyDataStreamIoAlgorithm()
    {
        // Each action reports success, also before a stream exists (then it does nothing).
        const auto action = [this](void (FakePolyDataStreamIoAlgorithm::*op)()) {
            // Captures op by value, since the parameter of the outer lambda is gone by the time
            // the action runs. The captured this ties the action to the lifetime of this
            // algorithm.
            return [this, op] {
                (this->*op)();
                return static_cast<int>(Success);
            };
        };
        registerAction("addMesh", "Add mesh", false, action(&FakePolyDataStreamIoAlgorithm::addMesh));
        registerAction("addPointCloud", "Add point cloud", false, action(&FakePolyDataStreamIoAlgorithm::addPointCloud));
        registerAction("removeMesh", "Remove mesh", false, action(&FakePolyDataStreamIoAlgorithm::removeMesh));
        registerAction("removePointCloud", "Remove point cloud", false,
                       action(&FakePolyDataStreamIoAlgorithm::removePointCloud));
    }

    FakePolyDataStreamIoAlgorithm::~FakePolyDataStreamIoAlgorithm() = default;

    // Null before a stream exists, which the four actions take as nothing to do.
    FakePolyDataStream* FakePolyDataStreamIoAlgorithm::fakeStream()
    {
        return dynamic_cast<FakePolyDataStream*>(stream());
    }

    void FakePolyDataStreamIoAlgorithm::addMesh()
    {
        if (FakePolyDataStream* s = fakeStream())
        {
            s->addMesh();
            VELTRANO_LOG(2, "", "FakePolyDataStreamIoAlgorithm addMesh(), number of meshes: " << s->numMeshes());
        }
        setStatus(Success);
    }

    void FakePolyDataStreamIoAlgorithm::addPointCloud()
    {
        if (FakePolyDataStream* s = fakeStream())
        {
            s->addPointCloud();
            VELTRANO_LOG(2, "",
                         "FakePolyDataStreamIoAlgorithm addPointCloud(), number of pointclouds: " << s->numClouds());
        }
        setStatus(Success);
    }

    void FakePolyDataStreamIoAlgorithm::removeMesh()
    {
        if (FakePolyDataStream* s = fakeStream())
        {
            s->removeMesh();
            VELTRANO_LOG(2, "", "FakePolyDataStreamIoAlgorithm removeMesh(), number of meshes: " << s->numMeshes());
        }
        setStatus(Success);
    }

    void FakePolyDataStreamIoAlgorithm::removePointCloud()
    {
        if (FakePolyDataStream* s = fakeStream())
        {
            s->removePointCloud();
            VELTRANO_LOG(2, "",
                         "FakePolyDataStreamIoAlgorithm removePointCloud(), number of pointclouds: " << s->numClouds());
        }
        setStatus(Success);
    }

    bool FakePolyDataStreamIoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
    {
        if (!data.empty())
            return false;
        // A null out makes this a mere question. Otherwise the caller receives ownership of the
        // new object; on a refusal *out stays untouched.
        if (out)
            *out = new FakePolyDataStreamIoAlgorithm();
        return true;
    }
}
