// The host stand-in's views as the display handlers use them: what a 2D view and a 3D view really draw
// (read back from grab()), the object lists and the safety nets, the coalesced renders, and the pieces of
// data and image sets that the display relies on.
#include "Host/gui/view/View.h"

#include "GuiTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/data/DisplayOptions2d.h"
#include "Host/data/LabelDataComponent.h"
#include "Host/gui/view/GlMesh.h"
#include "Host/gui/view/GlPointCloud.h"
#include "Host/gui/view/GlSliceView.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/view/InteractiveObject.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/image/SharedImageSet.h"
#include "Host/mesh/PointCloud.h"

#include <thread>

using namespace Veltrano;
using namespace Veltrano::GuiTest;

namespace
{
    // RGB32 has no alpha channel, so pixels read back from the result are opaque and compare equal
    // to opaque colours such as Qt::black, whatever format the grab delivered.
    QImage grabbed(GUI::View& view)
    {
        return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // A 2D view of the image's size showing the set with the view's own options.
    struct SliceFixture
    {
        // Tests that pass the image's own size get one view pixel for one image pixel at scale 1,
        // which is what lets them count pixels exactly.
        SliceFixture(int w, int h)
        {
            view.resize(w, h);
        }

        // The slice gets a plain pointer to the set, so the set has to outlive the view. The tests
        // declare the set before the fixture: locals are destroyed in reverse order, so the view
        // goes first.
        void show(SharedImageSet& set)
        {
            view.sliceView()->slice()->setData({{&set, view.displayOptions(&set)}});
        }

        GUI::ImageView2D view;
    };
}

TEST(HostView, SliceDrawsEachPixelOfTheCurrentImageWithItsWindow)
{
    SharedImageSet set;
    SliceFixture f(64, 48);
    set.add(halves(64, 48, 0, 255));
    f.show(set);
    ASSERT_TRUE(renderedAfterRequest(f.view));
    QImage image = grabbed(f.view);
    ASSERT_EQ(image.size(), QSize(64, 48));
    // halves() splits at width / 2: columns 0 to 31 hold 0 and columns 32 to 63 hold 255, so each
    // colour fills 32 * 48 = 1536 pixels and none is left for interpolated greys.
    EXPECT_EQ(countPixels(image, Qt::black), 32 * 48);
    EXPECT_EQ(countPixels(image, Qt::white), 32 * 48);
    EXPECT_EQ(pixel(image, 0, 0), QColor(Qt::black));
    EXPECT_EQ(pixel(image, 63, 47), QColor(Qt::white));

    // A move-assigned image brings new content under the same object: the next render shows it.
    SharedImage* object = set.get(0);
    *object = std::move(*halves(64, 48, 255, 0));
    ASSERT_TRUE(renderedAfterRequest(f.view));
    image = grabbed(f.view);
    EXPECT_EQ(pixel(image, 0, 0), QColor(Qt::white));
    EXPECT_EQ(pixel(image, 63, 47), QColor(Qt::black));

    // A window around the high values makes the dark half black and the bright half white still; a window
    // change alone asks for a redraw.
    const int before = f.view.renderCount();
    f.view.displayOptions(&set)->level.setValue(255.0);
    ASSERT_TRUE(eventually([&] { return f.view.renderCount() > before; }));
    image = grabbed(f.view);
    EXPECT_EQ(pixel(image, 63, 47), QColor(Qt::black));
    // The bright value 255 now equals the level, the middle of the window, so it maps to mid grey:
    // half of 255 is 127.5, expected as 128. The value 0 falls to the bottom of the window and is
    // black.
    EXPECT_EQ(pixel(image, 0, 0).red(), 128);
}

TEST(HostView, ScaleStaysUntilRefitted)
{
    SharedImageSet set;
    SliceFixture f(128, 96);
    set.add(halves(64, 48, 255, 255));
    f.show(set);
    ASSERT_TRUE(renderedAfterRequest(f.view));
    EXPECT_EQ(f.view.scale(), 1.0);
    // The view has four times the image's area, yet at scale 1.0 just 64 * 48 = 3072 pixels are
    // white: showing an image does not fit it to the view.
    EXPECT_EQ(countPixels(grabbed(f.view), Qt::white), 64 * 48);

    // Fitting gives 128 / 64 = 96 / 48 = 2.0, the same factor in both directions, so the next
    // render covers the whole view without a border.
    f.view.updateScale();
    EXPECT_EQ(f.view.scale(), 2.0);
    ASSERT_TRUE(renderedAfterRequest(f.view));
    EXPECT_EQ(countPixels(grabbed(f.view), Qt::white), 128 * 96);
}

TEST(HostView, RequestsAreCoalescedAndCounted)
{
    GUI::ImageView2D view;
    // One render is completed before counting starts, so that a first render of the new view is
    // not mistaken for an answer to the requests below.
    ASSERT_TRUE(renderedAfterRequest(view));
    const int before = view.renderCount();
    for (int i = 0; i < 20; ++i)
    {
        // Both ways of asking are mixed, the direct call and the signal: 40 requests in total that
        // have to end in one render.
        view.requestUpdate();
        view.signalUpdate.emitSignal();
    }
    ASSERT_TRUE(eventually([&] { return view.renderCount() > before; }));
    // The requests were all made before the event loop ran: one render answers them all.
    QCoreApplication::processEvents();
    // The extra event pass before this check gives a surplus render the chance to show up; without
    // it a second one still queued would go unnoticed.
    EXPECT_EQ(view.renderCount(), before + 1);
}

class HostView3D : public ::testing::Test
{
protected:
    HostView3D()
    {
        view.resize(100, 80);
        // The box is centred on the origin, so the origin lands on the middle pixel (50, 40) of
        // the 100 x 80 view. A fixed box also keeps the camera still when tests add, hide or
        // change objects, which makes their renders comparable.
        view.volumeView()->setCameraBox(Geometry::AlignedBox({-20, -20, -20}, {20, 20, 20}));
    }

    // EXPECT_TRUE is used since the ASSERT macros return without a value and do not compile in a
    // function that returns an image. After a time-out the test therefore goes on with whatever
    // the view shows.
    QImage render()
    {
        EXPECT_TRUE(renderedAfterRequest(view));
        return grabbed(view);
    }

    GUI::ImageView3D view;
};

TEST_F(HostView3D, UnlitTriangleIsExactlyItsColourAndWireframeLeavesTheCentreEmpty)
{
    auto mesh = triangle();
    GlMesh gl(mesh.get());
    // Without lighting no shading alters the colour, so the pixel can be compared exactly with
    // (255, 0, 0).
    gl.setLighting(false, false);
    gl.setColor({1, 0, 0});
    view.glView()->addObject(&gl);
    // Adding the same object again has no effect: the list still holds one entry, and the single
    // removeObject() at the end is enough.
    view.glView()->addObject(&gl);
    EXPECT_EQ(view.glView()->objects().size(), 1u);

    EXPECT_EQ(pixel(render(), 50, 40), QColor(255, 0, 0));

    gl.setRenderMode(GlMesh::WIREFRAME);
    QImage image = render();
    // At y = 0 the triangle's slanted edges run through x = -5 and x = 5, so no edge crosses the
    // middle pixel; the surface before did cover it.
    EXPECT_EQ(pixel(image, 50, 40), QColor(Qt::black));
    EXPECT_GT(countPixels(image, QColor(255, 0, 0)), 0);

    gl.setRenderMode(GlMesh::SURFACE);
    gl.setVisible(false);
    EXPECT_EQ(countPixels(render(), Qt::black), 100 * 80);
    // The object is a local of the test and is destroyed before the fixture's view, so it has to
    // leave the view's list first.
    view.glView()->removeObject(&gl);
}

TEST_F(HostView3D, PointSizeGrowsTheDrawnArea)
{
    PointCloud cloud;
    cloud.setPoints({{-10, -10, 0}, {10, 10, 0}, {0, 0, 0}, {-10, 10, 0}});
    GlPointCloud gl(&cloud, false);
    gl.setColor({0, 1, 0});
    view.glView()->addObject(&gl);
    const int small = countPixels(render(), QColor(0, 255, 0));
    gl.setPointSize(8.0f);
    const int large = countPixels(render(), QColor(0, 255, 0));
    EXPECT_GE(small, 4);
    // A square of side 8 covers 64 pixels. The factor 16 leaves room: it would still hold if the
    // small points were 2 pixels wide, as 64 / 4 = 16.
    EXPECT_GE(large, 16 * small);
    view.glView()->removeObject(&gl);
}

TEST_F(HostView3D, CameraBoxDefaultsToTheVisibleObjects)
{
    // Takes back the fixed box set by the fixture, so that cameraBox() is derived from the
    // objects.
    view.volumeView()->setCameraBox(std::nullopt);
    auto big = triangle(100.0);
    auto small = triangle(1.0);
    GlMesh a(big.get()), b(small.get());
    view.glView()->addObject(&a);
    view.glView()->addObject(&b);
    EXPECT_EQ(view.volumeView()->cameraBox().max().x(), 100.0);
    // Hiding the big triangle leaves the bounds of the small one, and the maximum x drops from 100
    // to 1. No render lies between, so the box has to follow the visibility at once.
    a.setVisible(false);
    EXPECT_EQ(view.volumeView()->cameraBox().max().x(), 1.0);
    view.glView()->removeObject(&a);
    view.glView()->removeObject(&b);
}

TEST(HostViewSafetyNet, ObjectsAndSetsDestroyedUnderAViewAreDroppedWithAnErrorLine)
{
    LogCapture log;
    GUI::ImageView3D view3d;
    auto object = std::make_unique<Interactive<GlMesh>>(new GlMesh());
    view3d.glView()->addObject(object.get());
    object.reset();
    EXPECT_TRUE(view3d.glView()->objects().empty());

    GUI::ImageView2D view2d;
    auto set = std::make_unique<SharedImageSet>();
    set->add(halves(4, 4, 0, 1));
    view2d.sliceView()->slice()->setData({{set.get(), nullptr}});
    set.reset();
    EXPECT_TRUE(view2d.sliceView()->slice()->data().empty());
    // One record for the object and one for the set. This is counted before the thread below
    // causes a further log line.
    EXPECT_EQ(log.recordsAtLeast(4).size(), 2u);
    // The view still renders after its set is gone, which shows that no pointer to the destroyed
    // set is used.
    ASSERT_TRUE(renderedAfterRequest(view2d));

    // Off the GUI thread: logged, still done.
    GlMesh mesh;
    std::thread([&] { mesh.setVisible(false); }).join();
    EXPECT_EQ(log.countContaining("used off the GUI thread"), 1);
}

TEST(HostDisplay, DisplayWidgetMultiHasOne2DAndOne3DView)
{
    DisplayWidgetMulti display;
    ASSERT_NE(display.view2D(0), nullptr);
    ASSERT_NE(display.view3D(0), nullptr);
    // An index past the last view gives null, so callers have to check the result.
    EXPECT_EQ(display.view2D(1), nullptr);
    EXPECT_EQ(display.views().size(), 2u);
    EXPECT_EQ(display.views(DisplayWidget::VIEWS_3D).front(), display.view3D(0));
    EXPECT_EQ(display.view2D(0)->glView()->type(), 0);
    EXPECT_EQ(display.view3D(0)->glView()->type(), 1);
    const int before = display.view3D(0)->renderCount();
    display.update();
    EXPECT_TRUE(eventually([&] { return display.view3D(0)->renderCount() > before; }));
    display.show3DView(false);
    EXPECT_FALSE(display.is3DViewShown());
}

TEST(HostImageSet, RemoveKeepsTheOtherObjectsAndTheCurrentImageClampsTheFocus)
{
    SharedImageSet set;
    for (int i = 0; i < 4; ++i)
        set.add(halves(2, 2, static_cast<unsigned char>(i), 0));
    set.setTimestamp(3.0, 3);
    set.components(3);
    SharedImage* first = set.get(0);
    SharedImage* last = set.get(3);
    // Images 1 and 2 go, and the former image 3 moves to index 1 as the same object. Its timestamp
    // 3.0 moves with it, hence {0.0, 3.0} below; pointers to the remaining images stay valid.
    set.remove(1, 2);
    ASSERT_EQ(set.size(), 2);
    EXPECT_EQ(set.get(0), first);
    EXPECT_EQ(set.get(1), last);
    EXPECT_EQ(set.timestamps(), (std::vector<double>{0.0, 3.0}));
    EXPECT_EQ(set.elementwiseComponents().size(), 2u);
    // A range reaching past the end is cut off at the end: of the two images left, index 1 goes
    // and index 0 stays.
    set.remove(1, 100);
    EXPECT_EQ(set.size(), 1);
    set.setFocus(7);
    // With a single image left, focus 7 is clamped to index 0. Once the set is empty, get() gives
    // null.
    EXPECT_EQ(set.get(), first);
    set.remove(0, 1);
    EXPECT_EQ(set.get(), nullptr);

    bool topDown = false;
    EXPECT_TRUE(set.properties()->param("topDown", topDown));
    EXPECT_TRUE(topDown);
}

TEST(HostData, LabelsAreDetectedOnceAndAnnouncedOnRealChanges)
{
    SharedImageSet set;
    auto image = std::make_unique<TypedImage<unsigned char>>(4, 1, 1, 1);
    image->pointer()[1] = 3;
    image->pointer()[2] = 7;
    image->pointer()[3] = 3;
    set.add(std::make_unique<SharedImage>(std::move(image)));
    LabelDataComponent labels;
    int changes = 0;
    auto c = labels.signalChanged.connect([&] { ++changes; });
    labels.detectLabels(set);
    // Three pixels carry labels but two values occur, 3 and 7: the repeated 3 counts once.
    ASSERT_EQ(labels.labels().size(), 2u);
    EXPECT_EQ(labels.labels()[0].name, "Label 3");
    EXPECT_EQ(changes, 1);
    labels.detectLabels(set);
    // The second detection finds the labels already known, so nothing changes and no signal is
    // emitted.
    EXPECT_EQ(changes, 1);
    LabelDataComponent copy;
    copy.assign(labels);
    EXPECT_TRUE(copy.equals(labels));
    c->disconnect();
}

VELTRANO_GUI_TEST_MAIN()
