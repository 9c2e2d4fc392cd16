// Poly-data display: the options component's record form, equality and assignment, the display handler's
// transfer of frames into GL objects, and the options panel under QTest.
#include "Stream/gui/PolyDataStreamDisplayHandler.h"

#include "PolyDataTestSupport.h"

#include "Stream/gui/PolyDataStreamDisplayOptions.h"
#include "Stream/gui/PolyDataStreamDisplayOptionsWidget.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/gui/view/GlMesh.h"
#include "Host/gui/view/GlPointCloud.h"
#include "Host/gui/view/GlVolumeView.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/widget/ColorPickerWidget.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QListWidget>

using namespace Veltrano;
using namespace Veltrano::GuiTest;

// Sub-records are matched to the mesh and point-cloud lists by name, and within a list the
// elements come in stored order. A name that belongs to neither list is passed over, even when it
// holds a known key such as "visible".
TEST(PolyDataStreamDisplayOptions, ConfigureBySubRecordNameInStoredOrder)
{
    Properties record;
    // The two mesh records stand apart on purpose, with a point-cloud record and an unknown one
    // between them. They must still become mesh 0 (visible = false) and mesh 1 (colour 1, 2, 3).
    record.addSubProperties("PolyDataStreamPointCloudDisplayOptions")->setParam("pointSize", 4.0);
    record.addSubProperties("PolyDataStreamMeshDisplayOptions")->setParam("visible", false);
    record.addSubProperties("Other")->setParam("visible", false);
    record.addSubProperties("PolyDataStreamMeshDisplayOptions")->setParam("Color", Eigen::Vector3d(1, 2, 3));
    PolyDataStreamDisplayOptions options;
    options.configure(&record);
    ASSERT_EQ(options.meshOptions.size(), 2u);
    ASSERT_EQ(options.pointCloudOptions.size(), 1u);
    EXPECT_FALSE(options.meshOptions[0].visible.value());
    // The first mesh record stores no "Color", so mesh 0 keeps the default red, held on the 0 to
    // 255 scale.
    EXPECT_EQ(options.meshOptions[0].color.value(), Eigen::Vector3d(255, 0, 0));
    EXPECT_EQ(options.meshOptions[1].color.value(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(options.pointCloudOptions[0].pointSize.value(), 4.0);

    // A null record is accepted and leaves the lists as they are, rather than emptying them.
    options.configure(nullptr);
    EXPECT_EQ(options.meshOptions.size(), 2u);

    // A round trip keeps both lists, "applyNormals" included.
    options.meshOptions[1].applyNormals.setValue(false);
    // The render mode is moved off its default too, so a key lost in writing or reading would show
    // up after the round trip.
    options.meshOptions[1].renderMode.setValue(GlMesh::WIREFRAME);
    Properties written;
    options.configuration(&written);
    PolyDataStreamDisplayOptions back;
    back.configure(&written);
    EXPECT_TRUE(back == options);
    // Checked separately because operator== does not look at applyNormals: the comparison above
    // would pass even if the flag had been lost.
    EXPECT_FALSE(back.meshOptions[1].applyNormals.value());
    EXPECT_EQ(back.meshOptions[1].renderMode.value(), GlMesh::WIREFRAME);

    // A record without a list keeps the list there is.
    Properties empty;
    options.configure(&empty);
    EXPECT_EQ(options.meshOptions.size(), 2u);
    EXPECT_EQ(options.pointCloudOptions.size(), 1u);
}

// The old key still sets the render mode, and reading it leaves exactly one deprecation message at
// level 3, so a repeated warning fails the test as much as a missing one.
TEST(PolyDataStreamDisplayOptions, RenderModeIsReadUnderItsFormerNameWithOneWarning)
{
    LogCapture log;
    Properties record;
    // The stored form is the number of the mode: 2 is read back as WIREFRAME.
    record.addSubProperties("PolyDataStreamMeshDisplayOptions")->setParam("meshRenderMode", 2);
    PolyDataStreamDisplayOptions options;
    options.configure(&record);
    ASSERT_EQ(options.meshOptions.size(), 1u);
    EXPECT_EQ(options.meshOptions[0].renderMode.value(), GlMesh::WIREFRAME);
    EXPECT_EQ(log.count(3, "Core.Parameter",
                        "Using deprecated parameter name 'meshRenderMode'. Please use: 'renderMode' instead."),
              1);
}

// Equality and assignment do not cover the same fields: applyNormals is copied by assign() but
// ignored by equals(). Code that uses equality to detect a change will therefore not notice a
// change of that flag.
TEST(PolyDataStreamDisplayOptions, EqualityLeavesOutApplyNormalsAndAssignmentAnnouncesTheRenderMode)
{
    PolyDataStreamDisplayOptions a, b;
    a.meshOptions.resize(1);
    a.pointCloudOptions.resize(1);
    b.assign(a);
    b.meshOptions[0].applyNormals.setValue(false);
    EXPECT_TRUE(a.equals(b));
    // Point sizes are compared without a tolerance: 1.0000001 against 1.0 already makes the two
    // unequal.
    b.pointCloudOptions[0].pointSize.setValue(1.0000001);
    EXPECT_FALSE(a.equals(b));
    b.pointCloudOptions[0].pointSize.setValue(1.0);
    // Lists of different length are unequal, here two meshes against one, although the shared
    // first element still matches.
    b.meshOptions.resize(2);
    EXPECT_FALSE(a.equals(b));

    int announced = 0;
    // The connection sits on element 0, which has to survive the cut from two elements to one
    // inside assign(). If the list were rebuilt with new parameters, the listener would be lost
    // and the count would stay 0.
    auto c = b.meshOptions[0].renderMode.signalValueChanged.connect([&] { ++announced; });
    b.assign(a);  // same render mode, still announced
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(b.meshOptions.size(), 1u);
    // The flag was set to false in b above. It is true again because assign() copied it from a.
    EXPECT_TRUE(b.meshOptions[0].applyNormals.value());
    // The callback refers to a local counter, so it is cut off before that counter goes out of
    // scope.
    c->disconnect();
    auto clone = a.clone();
    EXPECT_TRUE(clone->equals(a));
}

// Fixture for the path from an emitted frame to GL objects in a view. The handler is declared last
// and so destroyed first, while the stream and the views it refers to still exist.
class PolyDataDisplayHandlerTest : public ::testing::Test
{
protected:
    PolyDataDisplayHandlerTest()
    {
        // With this size the pixel (50, 40) read by the drawing test is the middle of the view.
        view.resize(100, 80);
        // The box is centred on the origin, which puts the test geometry near the middle of the
        // picture.
        view.volumeView()->setCameraBox(Geometry::AlignedBox({-20, -20, -20}, {20, 20, 20}));
    }

    // Emits the frame and waits for the debouncer's transfer.
    void transfer(std::shared_ptr<PolyDataStreamData> frame)
    {
        // A record exists only once the stream has been shown in a view that accepts it, so show()
        // has to come before transfer(). A failed ASSERT here leaves just this helper; the calling
        // test runs on.
        auto* record = handler->record(&stream);
        ASSERT_NE(record, nullptr);
        // Read before the frame is emitted. Read afterwards, it could already include the transfer
        // being waited for, and the wait would then run out.
        const int before = record->numTransfers();
        stream.emitFrame(frame);
        ASSERT_TRUE(eventually([&] { return record->numTransfers() > before; }));
    }

    // Counts what is drawn, as opposed to objects().size(), which also includes surplus objects
    // that were hidden but kept in the view.
    int visibleObjects(GUI::View& v) const
    {
        int n = 0;
        for (const GlObject* o : v.glView()->objects())
            n += o->isVisible() ? 1 : 0;
        return n;
    }

    DisplayWidgetMulti display;
    GUI::ImageView3D view;
    TestPolyDataStream stream;
    std::unique_ptr<PolyDataStreamDisplayHandler> handler = std::make_unique<PolyDataStreamDisplayHandler>();
};

// The handler checks the view inside show() as well, so a caller that skips canBeShownInView()
// gets no record for a slice view. Showing the stream twice in the same view must not list that
// view twice, or its objects could be added twice.
TEST_F(PolyDataDisplayHandlerTest, SliceViewsAreRefusedAndAViewIsRecordedOnce)
{
    EXPECT_TRUE(handler->handlesType(&stream));
    EXPECT_FALSE(handler->canBeShownInView(&stream, *display.view2D(0)));
    EXPECT_TRUE(handler->canBeShownInView(&stream, view));
    handler->show(&stream, *display.view2D(0));
    EXPECT_EQ(handler->record(&stream), nullptr);
    handler->show(&stream, view);
    handler->show(&stream, view);
    EXPECT_EQ(handler->record(&stream)->views().size(), 1u);
}

// Goes from 5 meshes to 3 and back to 5. GL objects are kept and hidden, while the options list is
// really shortened, so a setting made on a cut element does not return with the mesh.
TEST_F(PolyDataDisplayHandlerTest, FewerMeshesHideTheSurplusAndCutTheOptions)
{
    handler->show(&stream, view);
    transfer(stream.frame(5, 0));
    auto& options = stream.components().getOrCreate<PolyDataStreamDisplayOptions>();
    EXPECT_EQ(options.meshOptions.size(), 5u);
    EXPECT_EQ(visibleObjects(view), 5);
    // Green is set on the last of the five meshes, one of the two that the next frame drops.
    options.meshOptions[4].color.setValue({0, 255, 0});
    transfer(stream.frame(3, 0));
    // Still five objects in the view, of which three are visible: the surplus is hidden and stays
    // available for a later, larger frame.
    EXPECT_EQ(view.glView()->objects().size(), 5u);
    EXPECT_EQ(visibleObjects(view), 3);
    EXPECT_EQ(options.meshOptions.size(), 3u);
    transfer(stream.frame(5, 0));
    EXPECT_EQ(options.meshOptions[4].color.value(), Eigen::Vector3d(255, 0, 0));  // lost with the cut

    const auto* record = handler->record(&stream);
    const GlMesh& first = *record->glMeshes()[0];
    // The option's 255 arrives as 1 in color(), scaled to 0 to 1, whereas materialColor() takes
    // the 0 to 255 value as it is and adds an alpha of 1. A change to one conversion must not be
    // carried over to the other.
    EXPECT_EQ(first.color(), Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ(first.materialColor(), Eigen::Vector4f(255, 0, 0, 1));
    EXPECT_TRUE(first.lighting());
    EXPECT_FALSE(first.twoSidedLighting());
}

// A stream shown in two views gets its objects in both, and options elements appear with their
// defaults as the frame brings new clouds.
TEST_F(PolyDataDisplayHandlerTest, PointCloudsAppearWithDefaultsInEveryView)
{
    GUI::ImageView3D second;
    handler->show(&stream, view);
    handler->show(&stream, second);
    // A frame with nothing in it still counts as a transfer, which is why transfer() returns here,
    // but it creates no GL object.
    transfer(stream.frame(0, 0));
    EXPECT_TRUE(view.glView()->objects().empty());
    transfer(stream.frame(0, 2));
    EXPECT_EQ(view.glView()->objects().size(), 2u);
    EXPECT_EQ(second.glView()->objects().size(), 2u);
    const auto& options = stream.components().get<PolyDataStreamDisplayOptions>()->pointCloudOptions;
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[1].pointSize.value(), 1.0);
    EXPECT_TRUE(options[1].visible.value());
    EXPECT_EQ(options[1].color.value(), Eigen::Vector3d(255, 0, 0));
    const GlPointCloud& gl = *handler->record(&stream)->glPointClouds()[1];
    EXPECT_EQ(gl.color(), Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ(gl.pointSize(), 1.0f);
    EXPECT_EQ(gl.materialMode(), 0);
    // Hiding the stream takes the objects out of that view altogether; this differs from surplus
    // meshes, which stay in the view and turn invisible.
    handler->hide(&stream, second);
    EXPECT_TRUE(second.glView()->objects().empty());
}

TEST_F(PolyDataDisplayHandlerTest, ARedTriangleIsDrawnAndADeletedStreamLeavesNoObject)
{
    LogCapture log;
    // Held on the heap instead of using the fixture's stream, so that the test can destroy it
    // while the handler and the view live on.
    auto owned = std::make_unique<TestPolyDataStream>();
    handler->show(owned.get(), view);
    auto* record = handler->record(owned.get());
    owned->emitFrame(owned->frame(1, 0));
    // The mesh's options element is created by the transfer, so meshOptions[0] may not be touched
    // before the first one has finished.
    ASSERT_TRUE(eventually([&] { return record->numTransfers() == 1; }));
    // Without lighting the triangle has its plain colour, which allows an exact comparison with
    // (255, 0, 0). The second frame gives a transfer that runs with this setting.
    owned->components().getOrCreate<PolyDataStreamDisplayOptions>().meshOptions[0].applyLighting.setValue(false);
    owned->emitFrame(owned->frame(1, 0));
    ASSERT_TRUE(eventually([&] { return record->numTransfers() == 2; }));
    ASSERT_TRUE(renderedAfterRequest(view));
    EXPECT_EQ(pixel(view.grab().toImage(), 50, 40), QColor(255, 0, 0));

    // Deleting the stream must make the handler drop its record and remove the objects from the
    // view. The local record pointer is not to be used after this line.
    owned.reset();  // no hide by the host
    EXPECT_EQ(handler->record(nullptr), nullptr);
    EXPECT_TRUE(handler->records().empty());
    EXPECT_TRUE(view.glView()->objects().empty());
    EXPECT_TRUE(log.recordsAtLeast(4).empty());
}

// Adds the options panel to the handler fixture. Panel and handler work on the same options
// component of the stream, so a transfer can shorten the lists underneath an open panel.
class PolyDataPanelTest : public PolyDataDisplayHandlerTest
{
protected:
    std::unique_ptr<PolyDataStreamDisplayOptionsWidget> openPanel()
    {
        // The caller owns the returned panel. The cast is unchecked and passes null through, so a
        // test has to show the stream first, as there is no panel for a stream without a record.
        return std::unique_ptr<PolyDataStreamDisplayOptionsWidget>(static_cast<PolyDataStreamDisplayOptionsWidget*>(
            handler->createDisplayOptionsWidget(&stream, display, view)));
    }

    PolyDataStreamDisplayOptions& options() { return stream.components().getOrCreate<PolyDataStreamDisplayOptions>(); }
};

TEST_F(PolyDataPanelTest, SectionsLabelsAndRowHeights)
{
    EXPECT_EQ(handler->createDisplayOptionsWidget(&stream, display, view), nullptr);
    handler->show(&stream, view);
    transfer(stream.frame(2, 0));
    // Three options elements against two meshes in the frame: the panel must list three rows,
    // which shows that it builds them from the options and not from the frame.
    options().meshOptions.resize(3);
    // Set on row 0 before opening, because a fresh panel shows the values of the first row; the
    // box must then read "Wireframe".
    options().meshOptions[0].renderMode.setValue(GlMesh::WIREFRAME);
    auto panel = openPanel();
    ASSERT_NE(panel->meshList(), nullptr);
    EXPECT_EQ(panel->pointCloudList(), nullptr);
    EXPECT_EQ(panel->pointSizeBox(), nullptr);
    ASSERT_EQ(panel->meshList()->count(), 3);
    EXPECT_EQ(panel->meshList()->item(0)->text(), "Mesh 0");
    EXPECT_EQ(panel->meshList()->item(2)->text(), "Mesh 2");
    EXPECT_EQ(panel->renderModeBox()->currentText(), "Wireframe");
    EXPECT_FALSE(panel->meshColorPicker()->isOpacitySliderVisible());
    EXPECT_EQ(panel->meshColorPicker()->maximumWidth(), 200);
    EXPECT_EQ(panel->maximumWidth(), 240);
    EXPECT_GE(panel->meshList()->height(), 3 * panel->meshList()->sizeHintForRow(0));

    // This frame cuts the mesh options to none and adds one cloud, so the next panel has the
    // opposite sections: no mesh list, and the point-cloud controls instead.
    transfer(stream.frame(0, 1));
    auto clouds = openPanel();
    EXPECT_EQ(clouds->meshList(), nullptr);
    ASSERT_EQ(clouds->pointCloudList()->count(), 1);
    EXPECT_EQ(clouds->pointCloudList()->item(0)->text(), "Point Cloud 0");
    EXPECT_EQ(clouds->pointSizeBox()->minimum(), 0.1);
    EXPECT_EQ(clouds->pointSizeBox()->maximum(), 10.0);
    EXPECT_EQ(clouds->pointSizeBox()->singleStep(), 0.1);
    EXPECT_TRUE(clouds->pointCloudColorPicker()->isOpacitySliderVisible());
}

// An edit must reach the element of the current row and no other, and must be announced once. The
// counters catch a change that is announced twice although the final value is right.
TEST_F(PolyDataPanelTest, EditsGoToTheSelectedRowAndEmitOnce)
{
    handler->show(&stream, view);
    transfer(stream.frame(2, 0, "organ"));
    // Set before the panel opens, to have a row whose colour cannot be shown as a QColor.
    options().meshOptions[1].color.setValue({300, 0, 0});
    auto panel = openPanel();
    EXPECT_EQ(panel->meshList()->item(1)->text(), "organ1");

    int visibleChanges = 0, modeChanges = 0, colorChanges = 0;
    auto a = options().meshOptions[0].visible.signalValueChanged.connect([&] { ++visibleChanges; });
    auto b = options().meshOptions[1].renderMode.signalValueChanged.connect([&] { ++modeChanges; });
    auto c = options().meshOptions[1].color.signalValueChanged.connect([&] { ++colorChanges; });

    // The check box belongs to its own item, so it works on row 0 whatever row is current. Off and
    // on again gives two announcements.
    panel->meshList()->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(options().meshOptions[0].visible.value());
    panel->meshList()->item(0)->setCheckState(Qt::Checked);
    EXPECT_TRUE(options().meshOptions[0].visible.value());
    EXPECT_EQ(visibleChanges, 2);

    // Selecting another row only shows its values.
    const PolyDataStreamDisplayOptions before = options();
    // Filling the controls with the new row's values changes them from code. If those changes were
    // taken for edits, they would be written back into the options; the comparison below would
    // show it.
    panel->meshList()->setCurrentRow(1);
    EXPECT_TRUE(options() == before);
    EXPECT_FALSE(panel->meshColorPicker()->color().isValid());  // 300 is out of range: unset

    // Entry 2 of the box is the wireframe mode, the same number as the stored form.
    panel->renderModeBox()->setCurrentIndex(2);
    EXPECT_EQ(options().meshOptions[1].renderMode.value(), GlMesh::WIREFRAME);
    EXPECT_EQ(options().meshOptions[0].renderMode.value(), GlMesh::SURFACE);
    EXPECT_EQ(modeChanges, 1);
    panel->meshColorPicker()->pickColor(QColor(10, 20, 30));
    // Picking the colour already set must not announce it again, hence a count of 1 after two
    // picks.
    panel->meshColorPicker()->pickColor(QColor(10, 20, 30));
    EXPECT_EQ(options().meshOptions[1].color.value(), Eigen::Vector3d(10, 20, 30));
    EXPECT_EQ(colorChanges, 1);
    a->disconnect();
    b->disconnect();
    c->disconnect();
}

// The panel keeps its three rows while the handler has cut the options to one, so row 2 has no
// element behind it. Each handler of an edit has to check the row against the current list size
// before it writes.
TEST_F(PolyDataPanelTest, EditsOfRowsTheHandlerCutAreIgnored)
{
    handler->show(&stream, view);
    transfer(stream.frame(3, 0));
    auto panel = openPanel();
    transfer(stream.frame(1, 0));
    ASSERT_EQ(options().meshOptions.size(), 1u);
    const PolyDataStreamDisplayOptions before = options();
    panel->meshList()->setCurrentRow(2);
    panel->meshList()->item(2)->setCheckState(Qt::Unchecked);
    // Inverted rather than set to a fixed state, so the box is sure to change and emit its signal.
    panel->lightingBox()->setChecked(!panel->lightingBox()->isChecked());
    panel->meshColorPicker()->pickColor(QColor(1, 2, 3));
    EXPECT_TRUE(options() == before);
    EXPECT_EQ(options().meshOptions.size(), 1u);
}

VELTRANO_GUI_TEST_MAIN()
