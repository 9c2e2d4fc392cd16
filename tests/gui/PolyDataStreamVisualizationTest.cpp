// Poly-data stream visualization: the algorithm's compatibility, the controller placed in a main window
// drawing frames into the first 3D view, frames posted from a worker, the frame copy that the GL objects draw
// kept alive, and the controller destroyed while a worker emits.
#include "Stream/gui/PolyDataStreamVisualizationController.h"

#include "PolyDataTestSupport.h"
#include "tests/core/ImageStreamTestSupport.h"

#include "Stream/gui/PolyDataStreamVisualizationAlgorithm.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"

#include "Host/core/LogCapture.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/GlMesh.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/view/InteractiveObject.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include <QMetaType>

#include <atomic>
#include <thread>

using namespace Veltrano;
using namespace Veltrano::GuiTest;

// One poly-data stream alone is accepted; two of them, another kind of stream, or no data at all
// are refused. The rows pass a null output pointer, which asks the question without creating
// anything.
TEST(PolyDataStreamVisualizationAlgorithm, CompatibleWithExactlyOnePolyDataStream)
{
    TestPolyDataStream a, b;
    Testing::ScriptedImageStream image;
    struct Row
    {
        DataList data;
        bool expected;
    };
    const Row rows[] = {{DataList{&a}, true}, {DataList{&a, &b}, false}, {DataList{&image}, false}, {DataList{}, false}};
    for (const Row& row : rows)
        EXPECT_EQ(PolyDataStreamVisualizationAlgorithm::createCompatible(row.data, nullptr), row.expected);
    Algorithm* created = nullptr;
    ASSERT_TRUE(PolyDataStreamVisualizationAlgorithm::createCompatible(DataList{&a}, &created));
    // createCompatible() hands over a bare pointer, and the caller has to take ownership of it.
    std::unique_ptr<Algorithm> owned(created);
    ASSERT_NE(dynamic_cast<PolyDataStreamVisualizationAlgorithm*>(created), nullptr);
    EXPECT_EQ(static_cast<PolyDataStreamVisualizationAlgorithm*>(created)->stream(), &a);
    created->compute();
    EXPECT_EQ(created->status(), 0);
}

// The controller is made by the plug-in's factory and owned by the window; the fixture keeps a
// plain pointer. The stream is declared before the window, so it is still there when the window
// destroys the controller.
class PolyDataStreamVisualizationTest : public ::testing::Test
{
protected:
    PolyDataStreamVisualizationTest()
    {
        window.window();
        // The plain pointer is kept because the window takes ownership on the next line, while the
        // factory still needs the algorithm.
        auto* algorithm = new PolyDataStreamVisualizationAlgorithm(&stream);
        window.addAlgorithm(std::unique_ptr<Algorithm>(algorithm));
        AlgorithmController* created = StreamAlgorithmControllerFactory().create(algorithm);
        controller = dynamic_cast<PolyDataStreamVisualizationController*>(created);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_NE(controller, nullptr);
        window.addController(std::unique_ptr<AlgorithmController>(created));
        // Called with false before init(), so that the form test can tell that init() itself shows
        // the 3D view.
        window.display()->show3DView(false);
        controller->init();
        view().volumeView()->setCameraBox(Geometry::AlignedBox({-20, -20, -20}, {20, 20, 20}));
    }

    GUI::ImageView3D& view() { return *window.display()->view3D(0); }

    void emitAndWait(std::shared_ptr<PolyDataStreamData> frame)
    {
        // The count is taken before the emission; the wait then ends with an update that came
        // after it.
        const int before = controller->numUpdates();
        stream.emitFrame(frame);
        ASSERT_TRUE(eventually([&] { return controller->numUpdates() > before; }));
    }

    int visibleMeshes() const
    {
        int n = 0;
        for (InteractiveObject* o : controller->interactiveMeshes())
            n += o->object()->isVisible() ? 1 : 0;
        return n;
    }

    TestPolyDataStream stream;
    MainWindowBase window;
    PolyDataStreamVisualizationController* controller = nullptr;
};

TEST_F(PolyDataStreamVisualizationTest, FormInitAndTheFactoryRow)
{
    EXPECT_EQ(controller->objectName(), "PolyDataStreamVisualization");
    EXPECT_EQ(controller->size(), QSize(94, 16));
    EXPECT_EQ(controller->windowTitle(), "Optimization");
    EXPECT_TRUE(window.display()->is3DViewShown());
    // QMetaType::type() gives 0 for an unregistered name. Qt needs the type registered under this
    // name to carry a frame through a queued call from another thread.
    EXPECT_NE(QMetaType::type("std::shared_ptr<PolyDataStreamData>"), 0);
}

TEST_F(PolyDataStreamVisualizationTest, FewerMeshesHideTheRestAndAnEmptyFrameHidesAll)
{
    emitAndWait(stream.frame(3, 1));
    // Three meshes and one point cloud make four GL objects. After the smaller frame there are
    // still four, with the third mesh hidden instead of removed.
    EXPECT_EQ(view().glView()->objects().size(), 4u);
    EXPECT_EQ(visibleMeshes(), 3);
    emitAndWait(stream.frame(2, 1));
    EXPECT_EQ(view().glView()->objects().size(), 4u);
    EXPECT_EQ(visibleMeshes(), 2);
    EXPECT_FALSE(controller->interactiveMeshes()[2]->object()->isVisible());
    emitAndWait(stream.frame(0, 0));
    EXPECT_EQ(visibleMeshes(), 0);
    EXPECT_FALSE(controller->interactivePointClouds()[0]->object()->isVisible());
}

// Three frames must give three updates, none merged with another. The display handler differs
// here, as it transfers through a debouncer.
TEST_F(PolyDataStreamVisualizationTest, EveryFrameFromAWorkerGivesItsOwnUpdate)
{
    std::thread([&] {
        for (int meshes = 1; meshes <= 3; ++meshes)
            stream.emitFrame(stream.frame(meshes, 0));
    }).join();
    // The worker has finished, yet nothing was updated: the frames wait in the GUI thread's queue
    // until eventually() runs the event loop.
    EXPECT_EQ(controller->numUpdates(), 0);
    ASSERT_TRUE(eventually([&] { return controller->numUpdates() == 3; }));
    // The frames had 1, 2 and 3 meshes, so three visible ones show that the last frame emitted was
    // also the last one applied.
    EXPECT_EQ(visibleMeshes(), 3);
}

TEST_F(PolyDataStreamVisualizationTest, TheDrawnMeshesStayAliveWithoutFurtherFrames)
{
    LogCapture log(3);
    // The test keeps no reference to this frame. What the GL objects draw from now on has to be
    // kept alive by the controller.
    emitAndWait(stream.frame(2, 0));
    for (InteractiveObject* object : controller->interactiveMeshes())
    {
        auto* mesh = static_cast<GlMesh*>(object->object());
        // Lighting is switched off to get the exact colour in the picture below.
        mesh->setLighting(false, false);
        mesh->setColor({1, 0, 0});
    }
    // Repeated drawing without a new frame, so that mesh data released too early would have the
    // chance to show.
    for (int i = 0; i < 20; ++i)
        view().renderNow();
    const QImage image = view().grab().toImage();
    EXPECT_EQ(pixel(image, image.width() / 2, image.height() / 2), QColor(255, 0, 0));
    EXPECT_TRUE(log.recordsAtLeast(4).empty());
}

// Destroys the window and its controller in the middle of a running emission, five times over,
// since a race need not show in a single round. One stream serves all rounds and outlives each
// controller.
TEST(PolyDataStreamVisualizationThreads, ControllerDestroyedWhileAWorkerEmitsAtOneKilohertz)
{
    TestPolyDataStream stream;
    for (int round = 0; round < 5; ++round)
    {
        auto window = std::make_unique<MainWindowBase>();
        window->window();
        auto* algorithm = new PolyDataStreamVisualizationAlgorithm(&stream);
        window->addAlgorithm(std::unique_ptr<Algorithm>(algorithm));
        auto* controller = window->addController(
            std::unique_ptr<AlgorithmController>(StreamAlgorithmControllerFactory().create(algorithm)));
        controller->init();
        std::atomic<bool> stop{false};
        std::atomic<int> emitted{0};
        std::thread worker([&] {
            // The next time is advanced from the previous one and not from now, so the time spent
            // emitting does not stretch the 1 ms period.
            auto next = std::chrono::steady_clock::now();
            while (!stop.load())
            {
                stream.emitFrame(stream.frame(1, 1));
                ++emitted;
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);  // the source's pace
            }
        });
        // Makes sure that the worker is well under way before the window goes; otherwise the
        // destruction might be over before the first frame.
        ASSERT_TRUE(eventually([&] { return emitted.load() > 20; }));
        QCoreApplication::processEvents();
        // The window destroys the controller first, while frames keep coming.
        window.reset();
        // Set after the window is gone, so frames are emitted before, during and after the
        // controller's destruction.
        stop = true;
        worker.join();
        // Runs whatever is still queued, so an update that outlived its controller would come up
        // in this round.
        QCoreApplication::processEvents();
    }
}

VELTRANO_GUI_TEST_MAIN()
