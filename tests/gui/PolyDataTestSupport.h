// Test-only poly-data stream whose transitions succeed at once and which emits frames from the calling
// thread, and frame builders for the poly-data display tests.
#pragma once

#include "GuiTestSupport.h"

#include "Stream/core/PolyDataStream.h"
#include "Stream/core/PolyDataStreamData.h"

#include <memory>
#include <string>

namespace Veltrano::GuiTest
{
    class TestPolyDataStream : public PolyDataStream
    {
    public:
        explicit TestPolyDataStream(const std::string& name = "Test poly-data stream") : PolyDataStream(name) {}
        ~TestPolyDataStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }

        void emitFrame(std::shared_ptr<const StreamData> frame) { signalStreamData.emitSignal(std::move(frame)); }

        // A frame of `meshes` triangles and `clouds` point clouds; names as given (empty: none).
        std::shared_ptr<PolyDataStreamData> frame(int meshes, int clouds, const std::string& meshName = "")
        {
            auto f = std::make_shared<PolyDataStreamData>(this);
            PolyDataStreamData::Meshes m;
            for (int i = 0; i < meshes; ++i)
                m.push_back(triangle(10.0 + i, meshName.empty() ? "" : meshName + std::to_string(i)));
            PolyDataStreamData::PointClouds c;
            for (int i = 0; i < clouds; ++i)
            {
                auto cloud = std::make_shared<PointCloud>();
                cloud->setPoints({{0, 0, 0}, {5, 5, 0}});
                c.push_back(cloud);
            }
            f->setMeshes(m);
            f->setPointClouds(c);
            return f;
        }

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };
}
