// ImageStreamDisplayHandler with real views: which views take which streams, the cached set in the slices,
// the rescale after larger frames, withdrawal on kind changes from a worker, deleted views and streams, the
// options panels, and the pixels the 2D view finally shows.
#include "Stream/gui/ImageStreamDisplayHandler.h"

#include "GuiTestSupport.h"
#include "tests/core/ImageStreamTestSupport.h"

#include "Stream/core/ImageStreamData.h"
#include "Stream/gui/ImageStreamCache.h"

#include "Host/core/LogCapture.h"
#include "Host/gui/view/GlSliceView.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/widget/DisplayOptions2dWidget.h"
#include "Host/gui/widget/DisplayOptions3dWidget.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/gui/widget/LabelDataComponentWidget.h"
#include "Host/image/SharedImageSet.h"

#include <QListWidget>

#include <thread>

using namespace Veltrano;
using namespace Veltrano::GuiTest;
using Testing::ScriptedImageStream;

namespace
{
    // The frame is built from the stream's plain address and takes no share in its ownership, so a
    // test must keep the stream alive while it emits.
    std::shared_ptr<ImageStreamData> frameOf(ImageStream& stream, std::shared_ptr<SharedImage> image)
    {
        return std::make_shared<ImageStreamData>(&stream, image);
    }

    // An entry pairs an image set (first) with the view's display options for it (second). An
    // empty list means the slice holds no image.
    const std::vector<GlSlice::Entry>& sliceOf(GUI::ImageView2D& view)
    {
        return view.sliceView()->slice()->data();
    }

    class ImageStreamDisplayHandlerTest : public ::testing::Test
    {
    protected:
        ImageStreamDisplayHandlerTest() { display.resize(400, 200); }
        // Resetting an already empty pointer does nothing, so a test may drop the handler itself
        // before this runs.
        ~ImageStreamDisplayHandlerTest() override { handler.reset(); }

        // The view at index 0 is dereferenced unchecked, so the display must have one of each sort
        // from its construction on.
        GUI::ImageView2D& view2d() { return *display.view2D(0); }
        GUI::ImageView3D& view3d() { return *display.view3D(0); }

        // Declared first: the views outlive the handler, as in the host.
        DisplayWidgetMulti display;
        std::unique_ptr<ImageStreamDisplayHandler> handler = std::make_unique<ImageStreamDisplayHandler>();
    };
}

TEST_F(ImageStreamDisplayHandlerTest, CanBeShownInViewByKindAndCode)
{
    struct Row
    {
        Data::Kind kind;
        int code;
        bool expected;
    };
    // The code is an index into byCode below: 0 is the slice view, 1 the volume view, 2 the
    // orthogonal volume view. The last row casts a bare number to the enum, to show that the slice
    // view refuses a kind it does not know instead of taking it as an image.
    const Row rows[] = {{Data::KIND_IMAGE, 0, true},  {Data::KIND_IMAGE, 1, false}, {Data::KIND_IMAGE, 2, false},
                        {Data::KIND_VOLUME, 0, false}, {Data::KIND_VOLUME, 1, true}, {Data::KIND_VOLUME, 2, true},
                        {static_cast<Data::Kind>(9), 0, false}};
    GUI::ImageView2D slice;
    GUI::View volume(std::make_unique<GlVolumeView>(GlView::VOLUME));
    GUI::View orthogonal(std::make_unique<GlVolumeView>(GlView::VOLUME_ORTHOGONAL));
    GUI::View* byCode[] = {&slice, &volume, &orthogonal};
    for (const Row& row : rows)
    {
        // A new stream per row keeps the kind of one row from reaching the next. It is not shown
        // anywhere, so the answer must come from the kind and the view alone.
        ScriptedImageStream stream;
        stream.setKind(row.kind);
        EXPECT_EQ(handler->canBeShownInView(&stream, *byCode[row.code]), row.expected)
            << row.kind << " in " << row.code;
    }
    // A null stream is answered with false and must not be dereferenced.
    EXPECT_FALSE(handler->canBeShownInView(nullptr, slice));
    ScriptedImageStream stream;
    EXPECT_TRUE(handler->handlesType(&stream));
    SharedImageSet set;
    EXPECT_FALSE(handler->handlesType(&set));
}

TEST_F(ImageStreamDisplayHandlerTest, ShowsTheCachedSetOnceAndHidesOnlyWhatTheSliceHolds)
{
    ScriptedImageStream stream;
    handler->show(&stream, view2d());
    // The view is recorded by the first call, so the second one must add neither a slice entry nor
    // a cache reference.
    handler->show(&stream, view2d());
    ASSERT_EQ(sliceOf(view2d()).size(), 1u);
    // This pointer into the handler's record is read until the end of the test, after the only
    // view has been hidden. The record therefore has to survive the loss of its last view.
    const auto* info = handler->streamInfo(&stream);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(sliceOf(view2d())[0].first, info->cachedSet.get());
    EXPECT_EQ(sliceOf(view2d())[0].second, view2d().displayOptions(&stream));
    // One reference after two calls to show: a count of 2 would mean that the repeated call had
    // taken another handle.
    EXPECT_EQ(ImageStreamCache::ref().referenceCount(info->cachedSet.get()), 1);
    EXPECT_EQ(info->windowingLink.data().size(), 2u);

    // The slice lost the set another way: hide changes nothing and the view stays recorded.
    view2d().sliceView()->slice()->setData({});
    handler->hide(&stream, view2d());
    EXPECT_EQ(info->views.count(&view2d()), 1u);

    handler->show(&stream, view2d());  // recorded already: nothing
    EXPECT_TRUE(sliceOf(view2d()).empty());
    // The view still exists. The call is used here to drop the stale record without touching the
    // slice, after which show works again.
    handler->onViewDeleted(view2d());
    handler->show(&stream, view2d());
    ASSERT_EQ(sliceOf(view2d()).size(), 1u);
    handler->hide(&stream, view2d());
    EXPECT_TRUE(sliceOf(view2d()).empty());
    EXPECT_EQ(info->views.count(&view2d()), 0u);
}

TEST_F(ImageStreamDisplayHandlerTest, LargerFramesRescaleOnlyTheFittingTwoDViews)
{
    GUI::ImageView2D keeping;
    keeping.resize(128, 96);
    // In this mode the scale stays at 1.0 whatever the frame size, which makes this view the
    // control for the fitting one.
    keeping.setZoomMode(1);
    GUI::ImageView2D fitting;
    fitting.resize(128, 96);
    ScriptedImageStream stream;
    handler->show(&stream, fitting);
    handler->show(&stream, keeping);
    stream.emitFrame(frameOf(stream, halves(64, 48, 0, 255)));
    // The view is 128 by 96 and the frame 64 by 48, so fitting gives 128 / 64 = 96 / 48 = 2.0.
    EXPECT_EQ(fitting.scale(), 2.0);
    EXPECT_EQ(keeping.scale(), 1.0);
    // No fit in this test would give 3.0, so the value shows whether the next frame triggered a
    // rescale.
    fitting.sliceView()->setScale(3.0);
    stream.emitFrame(frameOf(stream, halves(64, 48, 255, 0)));  // same extent: no rescale
    EXPECT_EQ(fitting.scale(), 3.0);
    stream.emitFrame(frameOf(stream, halves(128, 96, 0, 255)));
    EXPECT_EQ(fitting.scale(), 1.0);
    EXPECT_EQ(keeping.scale(), 1.0);
    // The views are locals and the handler is a fixture member that lives on after them, so they
    // are withdrawn before they go.
    handler->hide(&stream, keeping);
    handler->hide(&stream, fitting);
}

TEST_F(ImageStreamDisplayHandlerTest, TheViewShowsTheFramesPixels)
{
    GUI::ImageView2D view;
    view.resize(64, 48);
    ScriptedImageStream stream;
    handler->show(&stream, view);
    stream.emitFrame(frameOf(stream, halves(64, 48, 0, 255)));
    ASSERT_TRUE(renderedAfterRequest(view));
    QImage image = view.grab().toImage();
    // The left half of the frame is 0 and the right half 255. At one view pixel per image pixel
    // that gives 32 columns of 48 rows, 1536 black pixels.
    EXPECT_EQ(countPixels(image, Qt::black), 32 * 48);
    EXPECT_EQ(pixel(image, 0, 0), QColor(Qt::black));
    EXPECT_EQ(pixel(image, 63, 0), QColor(Qt::white));

    // The extent is unchanged, so swapped corner colours can only come from the new pixel data
    // having reached the view.
    stream.emitFrame(frameOf(stream, halves(64, 48, 255, 0)));
    ASSERT_TRUE(renderedAfterRequest(view));
    image = view.grab().toImage();
    EXPECT_EQ(pixel(image, 0, 0), QColor(Qt::white));
    EXPECT_EQ(pixel(image, 63, 0), QColor(Qt::black));

    // A larger frame fills the view after the rescale.
    stream.emitFrame(frameOf(stream, halves(128, 96, 255, 255)));
    ASSERT_TRUE(renderedAfterRequest(view));
    // Both halves are 255, so the whole view of 64 * 48 = 3072 pixels must be white, with no
    // background left at the edges.
    EXPECT_EQ(countPixels(view.grab().toImage(), Qt::white), 64 * 48);
    handler->hide(&stream, view);
}

TEST_F(ImageStreamDisplayHandlerTest, KindChangeOnAWorkerWithdrawsTheStreamOnTheGuiThread)
{
    ScriptedImageStream stream;
    handler->show(&stream, view2d());
    ASSERT_EQ(sliceOf(view2d()).size(), 1u);
    // The join guarantees that setKind has returned on the worker before the next check, while the
    // GUI thread has not yet processed any event.
    std::thread([&] { stream.setKind(Data::KIND_VOLUME); }).join();
    // Nothing changed on the worker.
    EXPECT_EQ(sliceOf(view2d()).size(), 1u);
    ASSERT_TRUE(eventually([&] { return handler->numStreams() == 0; }));
    EXPECT_TRUE(sliceOf(view2d()).empty());
    EXPECT_FALSE(ImageStreamCache::ref().isAttached(&stream));

    // The same stream now counts as a volume, so it can enter the 3D view under a fresh record.
    handler->show(&stream, view3d());
    ASSERT_EQ(view3d().volumeView()->vr()->data().size(), 1u);
    EXPECT_EQ(view3d().volumeView()->vr()->data()[0].second, view3d().displayOptions(&stream));
}

TEST_F(ImageStreamDisplayHandlerTest, DeletedViewsAreNotTouchedAndDeletedStreamsLeaveNoSet)
{
    LogCapture log;
    auto stream = std::make_unique<ScriptedImageStream>();
    auto gone = std::make_unique<GUI::ImageView2D>();
    handler->show(stream.get(), *gone);
    handler->show(stream.get(), view2d());
    // The handler has to forget the view while its address is still valid, hence the call before
    // the reset.
    handler->onViewDeleted(*gone);
    gone.reset();
    // This first frame would update and rescale a recorded view, so a leftover entry for the
    // deleted one would be used here.
    stream->emitFrame(frameOf(*stream, halves(32, 32, 0, 255)));
    ASSERT_EQ(sliceOf(view2d()).size(), 1u);

    // Deleted without the host's hide: the record leaves its views first.
    stream.reset();
    // No events are processed in between: the removal happens within the stream's destruction,
    // unlike the kind change, which is completed later.
    EXPECT_EQ(handler->numStreams(), 0u);
    EXPECT_TRUE(sliceOf(view2d()).empty());
    EXPECT_TRUE(log.recordsAtLeast(4).empty());
}

TEST_F(ImageStreamDisplayHandlerTest, OptionsPanelByViewAndModality)
{
    ScriptedImageStream plain;
    ScriptedImageStream labels;
    labels.m_modality = Data::MODALITY_LABEL;
    EXPECT_EQ(handler->createDisplayOptionsWidget(&plain, display, view2d()), nullptr);  // not shown yet
    handler->show(&plain, view2d());
    handler->show(&labels, view2d());
    // The pixels are 0 on the left and 3 on the right. The panel below lists one label, so 0
    // counts as background and gets no row.
    labels.emitFrame(frameOf(labels, halves(4, 4, 0, 3)));

    // The caller owns the returned widget. Each later reset creates the next panel first and then
    // deletes the one before.
    std::unique_ptr<QWidget> panel(handler->createDisplayOptionsWidget(&plain, display, view2d()));
    auto* options2d = dynamic_cast<DisplayOptions2dWidget*>(panel.get());
    ASSERT_NE(options2d, nullptr);
    // The addresses are compared: the panel works on the view's own options, not on a copy.
    EXPECT_EQ(options2d->displayOptions(), view2d().displayOptions(&plain));
    panel.reset(handler->createDisplayOptionsWidget(&labels, display, view2d()));
    auto* labelPanel = dynamic_cast<LabelDataComponentWidget*>(panel.get());
    ASSERT_NE(labelPanel, nullptr);
    EXPECT_EQ(labelPanel->visibilityMode(), 0);
    EXPECT_EQ(labelPanel->list()->count(), 1);

    ScriptedImageStream volume;
    volume.setKind(Data::KIND_VOLUME);
    handler->show(&volume, view3d());
    panel.reset(handler->createDisplayOptionsWidget(&volume, display, view3d()));
    EXPECT_NE(dynamic_cast<DisplayOptions3dWidget*>(panel.get()), nullptr);
    // Here the handler goes first, while the three streams and the last panel still exist. In the
    // other tests the streams go before it.
    handler.reset();
}

VELTRANO_GUI_TEST_MAIN()
