// FakePolyDataStreamIoAlgorithm: creates a default FakePolyDataStream, opens and starts it and hands it over
// as its output (all CreateStreamIoAlgorithm's), and offers four actions on the stream it created: add or
// remove a mesh or a point cloud. Each action logs the new count (level 2, empty category) and sets status 0;
// before a stream exists it does nothing and still sets 0. Same thread rules as its base: one thread drives
// the algorithm; the actions themselves are safe while the stream runs.
#pragma once

#include "Stream/plugin/CreateStreamIoAlgorithm.h"
#include "Stream/sources/FakePolyDataStream.h"

namespace Veltrano
{
    class FakePolyDataStreamIoAlgorithm : public CreateStreamIoAlgorithm<FakePolyDataStream, true, true>
    {
    public:
        FakePolyDataStreamIoAlgorithm();
        ~FakePolyDataStreamIoAlgorithm() override;

        // The actions "addMesh" ("Add mesh"), "addPointCloud" ("Add point cloud"), "removeMesh" ("Remove mesh")
        // and "removePointCloud" ("Remove point cloud"), in that order.
        void addMesh();
        void addPointCloud();
        void removeMesh();
        void removePointCloud();

        // Compatible with an empty list only; with a slot, stores a new algorithm there.
        static bool createCompatible(const DataList& data, Algorithm** out);

    private:
        FakePolyDataStream* fakeStream();
    };
}
