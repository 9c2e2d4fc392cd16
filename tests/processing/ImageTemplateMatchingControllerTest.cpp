// The template matching panel, offscreen, in a stand-in main window with its 2D view, on a scripted image
// stream whose frames the test emits on the GUI thread, with scripted file dialogs. The last case runs it end
// to end on a playback stream that emits on its timer thread.
#include "Stream/processing/ImageTemplateMatchingController.h"

#include "Host/core/LogCapture.h"
#include "Host/data/DataList.h"
#include "Host/file/VeltranoFile.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/InteractiveCroppingBox.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/templatematch/ImageTemplate.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/gui/ImageStreamCache.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "Stream/processing/ImageTemplateMatchingAlgorithm.h"
#include "Stream/sources/PlaybackImageStream.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/processing/TemplateMatchingTestSupport.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // Equal sizes and seeds are expected to give equal pictures: a template taken from seed 1 must
    // match a later frame made from seed 1 with similarity 1.
    std::unique_ptr<MemImage> noise(int w, int h, unsigned seed)
    {
        return seededNoise(w, h, seed);
    }

    // A function that returns a value cannot use a fatal ASSERT, so a missing name is reported and
    // null comes back. Callers that dereference the result at once rely on the name being right.
    template <typename W> W* child(QWidget& w, const char* name)
    {
        W* found = w.findChild<W*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    void processEvents()
    {
        // The second pass gives events that were posted while the first was being handled a chance
        // to run too.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // Members are destroyed in reverse order, so the window goes before the application, the
    // cached image and the stream that its algorithm was built on. Keep the stream declared above
    // the window.
    class Panel : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(tmp.isValid());
            // "Export" writes into the temporary directory. Pointing TMPDIR at this test's own
            // folder keeps runs apart and lets the export test name the exact path it expects.
            setenv("TMPDIR", qPrintable(tmp.path()), 1);
            // Dialog answers and records are shared between tests. Starting from none lets a test
            // count its own records, and lets an unanswered dialog stand for a cancelled one.
            QtHelpers::resetDialogs();
            window.window();
            // The window takes ownership and hands back a base pointer. The cast is valid because
            // the object was created with that very type in the same statement.
            algorithm = static_cast<ImageTemplateMatchingAlgorithm*>(
                window.addAlgorithm(std::make_unique<ImageTemplateMatchingAlgorithm>(&stream)));
            controller = static_cast<ImageTemplateMatchingController*>(
                window.addController(std::make_unique<ImageTemplateMatchingController>(algorithm)));
            // init() comes after the panel has been handed to the window, since a panel without a
            // main window finds no view to work on.
            controller->init();
            // This is the view's normal content. The show-in-view test expects exactly this list
            // to return when the box is unchecked.
            view()->setVisibleData(DataList{cached.get()});
        }

        GUI::ImageView2D* view() { return window.display()->view2D(0); }

        void emitImage(std::unique_ptr<MemImage> image)
        {
            // The frame is emitted on the calling thread, so the algorithm has dealt with it when
            // this returns. Widget updates are queued and still need processEvents().
            stream.emitFrame(std::make_shared<ImageStreamData>(&stream, std::make_unique<SharedImage>(std::move(image))));
        }

        // Takes a template of each seed's image through the panel.
        void addTemplates(std::initializer_list<unsigned> seeds)
        {
            // "Add" takes its template from the latest frame, so each frame must be emitted just
            // before its click. The newest template becomes current: seeds {1, 2, 3} leave row 2
            // selected.
            for (unsigned seed : seeds)
            {
                emitImage(noise(40, 30, seed));
                button("addTemplateButton")->click();
            }
            processEvents();
        }

        QPushButton* button(const char* name) { return child<QPushButton>(*controller, name); }
        QListWidget* templates() { return child<QListWidget>(*controller, "templatesListWidget"); }
        QListWidget* regions() { return child<QListWidget>(*controller, "regionsListWidget"); }
        QString label() { return child<QLabel>(*controller, "similarityLabel")->text(); }
        std::string path(const char* name) const { return QDir(tmp.path()).filePath(name).toStdString(); }

        QTemporaryDir tmp;
        ScriptedImageStream stream{"matched"};
        StreamSharedImageSet cached = ImageStreamCache::ref().image(&stream);
        ApplicationController application;
        MainWindowBase window{&application};
        ImageTemplateMatchingAlgorithm* algorithm = nullptr;
        ImageTemplateMatchingController* controller = nullptr;
    };
}

// Checks the untouched form first, because adding a template and a region below changes which
// buttons are enabled.
TEST_F(Panel, TheForm)
{
    EXPECT_EQ(controller->objectName(), "ImageTemplateMatchingController");
    EXPECT_EQ(controller->windowTitle(), "Form");
    EXPECT_EQ(controller->size(), QSize(375, 442));
    struct Row
    {
        const char* name;
        const char* text;
        bool enabled;
    };
    // The buttons that start disabled need something to act on: a current template, a current
    // region, or a second template to copy from.
    const Row buttons[] = {
        {"openButton", "Open...", true},         {"saveToButton", "Save to...", true},
        {"clearButton", "Clear all", true},      {"exportButton", "Export", true},
        {"addTemplateButton", "Add", true},      {"deleteTemplateButton", "Delete", false},
        {"addRegionButton", "Add", false},       {"deleteRegionButton", "Delete", false},
        {"copyFromButton", "Copy from...", false},
    };
    for (const Row& row : buttons)
    {
        SCOPED_TRACE(row.name);
        QPushButton* b = button(row.name);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), row.text);
        EXPECT_EQ(b->isEnabled(), row.enabled);
    }
    EXPECT_EQ(child<QGroupBox>(*controller, "templatesGroupBox")->title(), "Templates");
    EXPECT_EQ(child<QGroupBox>(*controller, "regionsGroupBox")->title(), "Regions");
    EXPECT_EQ(child<QCheckBox>(*controller, "showCheckBox")->text(), "Show image in view");
    EXPECT_EQ(child<QCheckBox>(*controller, "autoMatchCheckBox")->text(), "Lock on best match");
    EXPECT_FALSE(child<QCheckBox>(*controller, "showCheckBox")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(*controller, "autoMatchCheckBox")->isChecked());
    EXPECT_EQ(label(), "Similarity:");
    EXPECT_EQ(templates()->count(), 0);
    EXPECT_EQ(regions()->count(), 0);

    addTemplates({1});
    button("addRegionButton")->click();
    ASSERT_EQ(templates()->count(), 1);
    ASSERT_EQ(regions()->count(), 1);
    // 35 is 1 + 2 + 32, Qt's flags for selectable, editable and enabled. The editable bit is what
    // lets a user rename a row in place.
    EXPECT_EQ(int(templates()->item(0)->flags()), 35);
    EXPECT_EQ(int(regions()->item(0)->flags()), 35);
    EXPECT_EQ(templates()->item(0)->text(), "template 1");
    EXPECT_TRUE(button("deleteTemplateButton")->isEnabled());

    // The factory picks the panel from the algorithm's type. The unique_ptr owns this second panel
    // and destroys it at the end of the test, while the shared algorithm still lives in the
    // window.
    std::unique_ptr<AlgorithmController> made(StreamAlgorithmControllerFactory().create(algorithm));
    EXPECT_NE(dynamic_cast<ImageTemplateMatchingController*>(made.get()), nullptr);
}

TEST_F(Panel, LockOnBestMatchTakesTheListFromTheUser)
{
    addTemplates({1, 2, 3});
    // Row 2 is the starting point for everything below; the ignored clicks and the later jump to
    // row 0 only mean something from here.
    ASSERT_EQ(templates()->currentRow(), 2);
    int modeSignals = 0;
    algorithm->signalMatchingChanged.connect([&](bool) { ++modeSignals; });
    child<QCheckBox>(*controller, "autoMatchCheckBox")->click();
    EXPECT_TRUE(algorithm->isMatching());
    EXPECT_EQ(modeSignals, 1);

    // The user can neither click nor key another row.
    QWidget* viewport = templates()->viewport();
    // visualItemRect() is in viewport coordinates, so the click goes to the viewport and not to
    // the list widget itself.
    const QRect first = templates()->visualItemRect(templates()->item(0));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, first.center());
    // One key goes to the list and one to the viewport, so both ways in are covered. Either would
    // leave row 2 if it were obeyed.
    QTest::keyClick(templates(), Qt::Key_Up);
    QTest::keyClick(viewport, Qt::Key_Home);
    processEvents();
    EXPECT_EQ(templates()->currentRow(), 2);

    // The algorithm chooses; the row follows once the queued call ran.
    emitImage(noise(40, 30, 1));
    // The frame equals the template in row 0, yet the row is still 2, because the choice reaches
    // the list through the event loop and not directly from the emitting thread.
    EXPECT_EQ(templates()->currentRow(), 2);
    processEvents();
    EXPECT_EQ(templates()->currentRow(), 0);
    EXPECT_EQ(algorithm->selectedImageTemplate(), algorithm->imageTemplates()[0].get());

    // Unchecked from the algorithm's signal: the box follows silently.
    controller->setAutoMatchCheckbox(false);
    EXPECT_FALSE(child<QCheckBox>(*controller, "autoMatchCheckBox")->isChecked());
    // The setter changes the box alone. If it fed back into the algorithm, matching would now be
    // off and modeSignals would be 2.
    EXPECT_TRUE(algorithm->isMatching());
    EXPECT_EQ(modeSignals, 1);
    // This time matching itself is switched off, and the events run before the click so that the
    // list can accept the user again.
    algorithm->setMatching(false);
    processEvents();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier,
                      templates()->visualItemRect(templates()->item(1)).center());
    EXPECT_EQ(templates()->currentRow(), 1);
}

TEST_F(Panel, ATakenNameIsRevertedAndCopyFromOffersTheOthers)
{
    addTemplates({1});
    // With a single template there is no other one to copy from.
    EXPECT_FALSE(button("copyFromButton")->isEnabled());
    addTemplates({2, 3});
    EXPECT_TRUE(button("copyFromButton")->isEnabled());
    QListWidgetItem* current = templates()->currentItem();
    ASSERT_EQ(templates()->row(current), 2);
    // setText() takes the same path as an edit by the user. "template 1" belongs to row 0, so the
    // old text is back as soon as the call returns, with no events run.
    current->setText("template 1");
    EXPECT_EQ(current->text(), "template 3");
    current->setText("right");
    // A free name is kept and written through to the algorithm's template, not just shown in the
    // list.
    EXPECT_EQ(algorithm->selectedImageTemplate()->name, "right");

    // Row 0 becomes the source with two regions; row 1, which has none, then becomes the target.
    templates()->setCurrentRow(0);
    button("addRegionButton")->click();
    button("addRegionButton")->click();
    templates()->setCurrentRow(1);
    // The menu is read after row 1 became current: "template 2" is left out as the target itself,
    // and the renamed third template appears under its new name.
    QStringList offered;
    for (QAction* action : controller->copyFromMenu()->actions())
        offered << action->text();
    EXPECT_EQ(offered, (QStringList{"template 1", "right"}));
    // Entry 0 is "template 1". Its two regions arrive in the target with their names, and the
    // region list shows them at once.
    controller->copyFromMenu()->actions().at(0)->trigger();
    EXPECT_EQ(algorithm->imageTemplates()[1]->regions.size(), 2u);
    EXPECT_EQ(regions()->count(), 2);
    EXPECT_EQ(regions()->item(1)->text(), "region 2");
}

TEST_F(Panel, RegionsAreEditedWithTheCropBox)
{
    addTemplates({1});
    button("addRegionButton")->click();
    ImageTemplate* t = algorithm->selectedImageTemplate();
    ASSERT_NE(t, nullptr);
    InteractiveCroppingBox* box = controller->croppingBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(view()->interactiveObjects(), std::vector<InteractiveObject*>{box});
    EXPECT_EQ(box->cropOffsets(nullptr), std::make_pair(Eigen::Vector3i::Zero().eval(), Eigen::Vector3i::Zero().eval()));
    EXPECT_EQ(box->imageDescriptor().width, 40);
    // A new region stores zero for both corners, while the box opens with zero offsets on either
    // side, that is, around the whole 40 x 30 template.
    EXPECT_EQ(t->regions[0].lower, Eigen::Vector2i(0, 0));
    EXPECT_EQ(t->regions[0].upper, Eigen::Vector2i(0, 0));
    EXPECT_TRUE(button("deleteRegionButton")->isEnabled());

    // The box gives distances inwards from each edge, while the region stores positions. The lower
    // corner is (2, 3), and the upper one is (40 - 4, 30 - 5) = (36, 25).
    box->moveAsUser({2, 3, 0}, {4, 5, 0});
    EXPECT_EQ(t->regions[0].lower, Eigen::Vector2i(2, 3));
    EXPECT_EQ(t->regions[0].upper, Eigen::Vector2i(36, 25));

    // Renaming in place.
    regions()->item(0)->setText("corner");
    EXPECT_EQ(t->regions[0].name, "corner");

    // Without a current region, a move changes nothing.
    {
        // With its signals blocked, the list loses its current row without the panel noticing, so
        // the box stays alive for the move below. Unblocked, the panel could react by dropping the
        // box.
        const QSignalBlocker blocker(regions());
        regions()->setCurrentRow(-1);
    }
    // The region must keep (2, 3): a move with no current row has no region to write to.
    box->moveAsUser({9, 9, 0}, {9, 9, 0});
    EXPECT_EQ(t->regions[0].lower, Eigen::Vector2i(2, 3));

    regions()->setCurrentRow(0);
    button("deleteRegionButton")->click();
    EXPECT_TRUE(t->regions.empty());
    EXPECT_FALSE(button("deleteRegionButton")->isEnabled());
    // Deleting the last region also ends the crop box, so the pointer held in box must not be used
    // from here on.
    EXPECT_EQ(controller->croppingBox(), nullptr);
    EXPECT_TRUE(view()->interactiveObjects().empty());
}

TEST_F(Panel, OpeningSavingAndExporting)
{
    addTemplates({1, 2});
    const std::string saved = path("set.vlo");
    // The answer has to be queued before the click, because the dialog is asked for and answered
    // inside click().
    QtHelpers::queueDialogAnswer(QString::fromStdString(saved));
    button("saveToButton")->click();
    EXPECT_TRUE(QFile::exists(QString::fromStdString(saved)));
    // Saving also makes the chosen file the algorithm's current templates file.
    EXPECT_EQ(algorithm->templatesFile(), Filesystem::Path(saved));

    // Cancelled: the set stays, and the first template is selected again.
    button("openButton")->click();
    // No answer was queued, which counts as cancelling. Row 1 was current after the two additions,
    // so row 0 shows that the selection really was reset.
    EXPECT_EQ(templates()->count(), 2);
    EXPECT_EQ(templates()->currentRow(), 0);
    EXPECT_EQ(algorithm->selectedImageTemplate(), algorithm->imageTemplates()[0].get());

    // Emptying the list first makes sure that the two rows counted after opening can only have
    // come from the file.
    button("clearButton")->click();
    EXPECT_EQ(templates()->count(), 0);
    EXPECT_FALSE(button("addRegionButton")->isEnabled());
    QtHelpers::queueDialogAnswer(QString::fromStdString(saved));
    button("openButton")->click();
    EXPECT_EQ(templates()->count(), 2);
    EXPECT_EQ(templates()->item(1)->text(), "template 2");

    // The three records are the save, the cancelled open and the successful open; a cancelled
    // dialog is recorded as well.
    const std::vector<QtHelpers::DialogRecord> dialogs = QtHelpers::dialogRecords();
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0].kind, "save");
    EXPECT_EQ(dialogs[0].settingsKey, "ImageTemplateMatchingController/saveTo");
    EXPECT_EQ(dialogs[0].caption, "Save image template set to...");
    EXPECT_EQ(dialogs[1].kind, "open");
    EXPECT_EQ(dialogs[1].settingsKey, "ImageTemplateMatchingController/open");
    EXPECT_EQ(dialogs[1].caption, "Open image template set...");

    // The model may already hold items, so the exported ones are found relative to this count.
    const size_t before = window.dataModel().items().size();
    button("exportButton")->click();
    // Export writes the set to a file in the temporary directory and has the application open it,
    // which is how the templates get into the data model.
    EXPECT_EQ(application.openedFiles(), std::vector<std::string>{tmp.path().toStdString() + "/image_template.vlo"});
    const std::vector<Data*> items = window.dataModel().items();
    // Each template arrives as an image set of its own, named after the template and in list
    // order.
    ASSERT_EQ(items.size(), before + 2);
    EXPECT_NE(dynamic_cast<SharedImageSet*>(items[before]), nullptr);
    EXPECT_EQ(items[before]->name(), "template 1");
    EXPECT_EQ(items[before + 1]->name(), "template 2");
}

TEST_F(Panel, ShowingTheTemplateInTheView)
{
    addTemplates({1});
    button("addRegionButton")->click();
    child<QCheckBox>(*controller, "showCheckBox")->click();
    ASSERT_NE(controller->showInViewImage(), nullptr);
    // The template replaces the stream's image in the view instead of joining it.
    EXPECT_EQ(view()->visibleData().items(), std::vector<Data*>{controller->showInViewImage()});
    EXPECT_EQ(controller->showInViewImage()->mem(0)->descriptor().width, 40);
    EXPECT_NE(controller->croppingBox(), nullptr);
    // The view draws the template (noise: many grey levels) and the box's yellow outline over it.
    controller->croppingBox()->update(nullptr, {5, 5, 0}, {5, 5, 0});
    // The box was pulled in by 5 pixels on each side, so its outline lies inside the template.
    // Without a finished rendering the picture read below would prove nothing.
    ASSERT_TRUE(GuiTest::renderedAfterRequest(*view()));
    const QImage picture = view()->renderedImage();
    std::set<QRgb> greys;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            greys.insert(picture.pixel(x, y));
    // A plain background with an outline has only a few colours; more than 50 means that the noise
    // itself was drawn.
    EXPECT_GT(greys.size(), 50u);
    EXPECT_GT(GuiTest::countPixels(picture, QColor(255, 255, 0)), 20);

    child<QCheckBox>(*controller, "showCheckBox")->click();
    EXPECT_EQ(controller->showInViewImage(), nullptr);
    // Unchecking drops the template image and puts back what the view showed before.
    EXPECT_EQ(view()->visibleData().items(), std::vector<Data*>{cached.get()});

    // Without a main window there is no view: nothing is shown and nothing breaks.
    ImageTemplateMatchingController alone(algorithm);
    alone.init();
    // This panel shares the fixture's algorithm but was never given to a window, so the click must
    // be harmless.
    child<QCheckBox>(alone, "showCheckBox")->click();
    EXPECT_EQ(alone.showInViewImage(), nullptr);
}

TEST_F(Panel, TheCropBoxLeavesTheViewWhileTheStreamIsNotSelected)
{
    addTemplates({1});
    button("addRegionButton")->click();
    InteractiveCroppingBox* box = controller->croppingBox();
    ASSERT_NE(box, nullptr);
    // Deselecting takes the box out of the view but does not destroy it: the same pointer is
    // expected back below.
    window.selectData(DataList{});
    EXPECT_TRUE(view()->interactiveObjects().empty());
    window.selectData(DataList{cached.get()});
    EXPECT_EQ(view()->interactiveObjects(), std::vector<InteractiveObject*>{box});
    window.selectData(DataList{});
    // Selecting the stream itself counts just as much as selecting its cached image.
    window.selectData(DataList{&stream});
    EXPECT_EQ(view()->interactiveObjects(), std::vector<InteractiveObject*>{box});
}

TEST_F(Panel, TheLabelChangesOnlyOnceTheQueuedCallRan)
{
    // A direct call changes the label at once, so the delay seen further down comes from the queue
    // and not from the label.
    controller->updateCurrentSimilarity(0.875);
    EXPECT_EQ(label(), "Similarity: 0.875");
    addTemplates({1});
    // The frame repeats the image the template was taken from, hence a similarity of exactly 1.
    emitImage(noise(40, 30, 1));
    processEvents();
    EXPECT_EQ(label(), "Similarity: 1");
    emitImage(noise(40, 30, 2));
    EXPECT_EQ(label(), "Similarity: 1"); // compute ran and signalled; the label waits for the event loop
    processEvents();
    EXPECT_NE(label(), "Similarity: 1");
    EXPECT_TRUE(label().startsWith("Similarity: "));
}

// Deleting the stream from the data model closes the panel and then the algorithm, before the stream goes.
TEST(PanelOnDeletedStream, ThePanelAndItsAlgorithmCloseFirst)
{
    ApplicationController application;
    MainWindowBase window(&application);
    window.window();
    // Here the data model owns the stream, unlike in the fixture, so removing it from the model
    // destroys it. The returned pointer is only borrowed.
    auto* stream = static_cast<ScriptedImageStream*>(window.dataModel().add(std::make_unique<ScriptedImageStream>("doomed")));
    const StreamAlgorithmFactory factory;
    std::unique_ptr<Algorithm> created = factory.instantiateAlgorithm("Stream.ImageTemplateMatching", DataList{stream});
    ASSERT_NE(created, nullptr);
    auto* algorithm = static_cast<ImageTemplateMatchingAlgorithm*>(window.addAlgorithm(std::move(created)));
    std::unique_ptr<AlgorithmController> made(StreamAlgorithmControllerFactory().create(algorithm));
    AlgorithmController* controller = window.addController(std::move(made));
    controller->init();
    stream->emitFrame(std::make_shared<ImageStreamData>(stream, std::make_unique<SharedImage>(noise(16, 12, 1))));
    // The slot is called directly, without a button, to give the algorithm a template and so some
    // state to tear down.
    static_cast<ImageTemplateMatchingController*>(controller)->onAddTemplate();
    ASSERT_EQ(algorithm->imageTemplates().size(), 1u);

    // After this call stream, algorithm and controller all dangle, so the checks below ask only
    // the window.
    window.dataModel().remove(stream);
    EXPECT_TRUE(window.algorithms().empty());
    EXPECT_TRUE(window.controllers().empty());
    // Calls queued by the frame or the new template may still be pending. Running them now shows
    // that none reaches a destroyed object.
    QCoreApplication::processEvents();
}

// The main window's open-file operation that "Export" uses: only readable native data files reach the model.
TEST(OpenFile, OnlyReadableNativeDataFilesJoinTheModel)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const auto file = [&](const char* name) { return QDir(tmp.path()).filePath(name).toStdString(); };
    SharedImageSet set("one");
    set.add(std::make_unique<SharedImage>(noise(8, 6, 1)));
    ASSERT_TRUE(VeltranoFile(file("good.vlo")).save(DataList{&set}));
    // One file has the right extension with the wrong content, the other the wrong extension. Each
    // is closed at the end of its loop pass, so its text is on disk before it is opened.
    for (const char* name : {"bad.vlo", "good.txt"})
    {
        QFile bad(QString::fromStdString(file(name)));
        ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
        bad.write("not a data file");
    }

    ApplicationController application;
    // The capture has to start before the first attempt, since that refusal is one of the four
    // counted at the end.
    LogCapture log(4);
    EXPECT_FALSE(application.openFile(file("good.vlo"))); // no main window yet
    {
        // The inner scope ends the window's life before the application's, so that the application
        // can be seen to forget it.
        MainWindowBase window(&application);
        EXPECT_EQ(application.mainWindow(), &window);
        EXPECT_FALSE(application.openFile(file("good.txt")));
        EXPECT_FALSE(application.openFile(file("bad.vlo")));
        EXPECT_FALSE(application.openFile(file("missing.vlo")));
        EXPECT_TRUE(window.dataModel().items().empty());
        // The same file was refused before the window existed, so that refusal was due to the
        // missing window and not to the file.
        EXPECT_TRUE(application.openFile(file("good.vlo")));
        ASSERT_EQ(window.dataModel().items().size(), 1u);
        EXPECT_EQ(window.dataModel().items()[0]->name(), "one");
    }
    EXPECT_EQ(application.mainWindow(), nullptr);
    // Every attempt is recorded, refused or not: one before the window, three bad ones and the
    // good one make 5, and the first four each log a failure.
    EXPECT_EQ(application.openedFiles().size(), 5u);
    EXPECT_EQ(log.countContaining("Cannot open "), 4);
}

// End to end: a playback stream loops over three seeded images at 30 Hz on its timer thread; the panel opens
// a set of the three as templates and locks on the best match. The selection follows the frame order.
TEST(PanelEndToEnd, TheSelectionFollowsAPlaybackStream)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QtHelpers::resetDialogs();
    SharedImageSet recorded("recorded");
    for (unsigned i = 0; i < 3; ++i)
    {
        // Seeds 100, 101 and 102 are used again for the templates, so frame i matches template i.
        // The timestamps are 0, 1/30 and 2/30 s.
        recorded.add(std::make_unique<SharedImage>(noise(64, 48, 100 + i)));
        recorded.setTimestamp(i / 30.0, static_cast<int>(i));
    }
    // The template set: the same three images.
    const std::string set = QDir(tmp.path()).filePath("three.vlo").toStdString();
    {
        // A scripted stream and a separate algorithm build the file; both are gone before playback
        // starts, so the panel can get the templates only by opening it.
        ScriptedImageStream source("source");
        ImageTemplateMatchingAlgorithm taker(&source);
        for (unsigned i = 0; i < 3; ++i)
        {
            source.emitFrame(std::make_shared<ImageStreamData>(&source, std::make_unique<SharedImage>(noise(64, 48, 100 + i))));
            ASSERT_NE(taker.addImageTemplate(), nullptr);
        }
        ASSERT_TRUE(taker.save(set));
    }

    // Declared before the window, so that it outlives the algorithm the window owns.
    PlaybackImageStream playback(recorded);
    ApplicationController application;
    MainWindowBase window(&application);
    window.window();
    auto* algorithm = static_cast<ImageTemplateMatchingAlgorithm*>(
        window.addAlgorithm(std::make_unique<ImageTemplateMatchingAlgorithm>(&playback)));
    auto* controller = static_cast<ImageTemplateMatchingController*>(
        window.addController(std::make_unique<ImageTemplateMatchingController>(algorithm)));
    controller->init();

    // The signal arrives on the playback's timer thread while the test runs on the GUI thread, so
    // chosen is only touched under this mutex.
    std::mutex mutex;
    std::vector<unsigned long> chosen;
    algorithm->signalSelectedTemplateChanged.connect([&](unsigned long i) {
        std::lock_guard<std::mutex> lock(mutex);
        chosen.push_back(i);
    });
    QtHelpers::queueDialogAnswer(QString::fromStdString(set));
    child<QPushButton>(*controller, "openButton")->click();
    ASSERT_EQ(child<QListWidget>(*controller, "templatesListWidget")->count(), 3);
    // Locking is switched on before the stream starts, so the first frame already takes part in
    // the matching.
    child<QCheckBox>(*controller, "autoMatchCheckBox")->click();
    ASSERT_TRUE(algorithm->isMatching());

    playback.setFps(30.0);
    // Each asynchronous step is waited for before the next, as starting needs an opened stream.
    ASSERT_TRUE(GuiTest::ready(playback.openAsync()));
    ASSERT_TRUE(GuiTest::ready(playback.startAsync()));
    auto* list = child<QListWidget>(*controller, "templatesListWidget");
    // Every row is seen current in turn while the frames flow (about 2 s).
    std::vector<int> rows;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end)
    {
        // The test occupies the GUI thread, so queued row changes are applied only here. The 20 ms
        // limit keeps the loop coming back to sample the row.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // A row is noted only when it differs from the last one, so rows holds changes, not
        // samples.
        if (rows.empty() || rows.back() != list->currentRow())
            rows.push_back(list->currentRow());
    }
    // Once the stream has stopped no new choice can arrive, and the events run afterwards bring
    // the list and the label up to the last one.
    ASSERT_TRUE(GuiTest::ready(playback.stopAsync()));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    std::vector<unsigned long> seen;
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen = chosen;
    }
    ASSERT_GE(seen.size(), 10u) << "about 60 frames in 2 s";
    // Only neighbours are compared, so the sequence may begin at any template. After 2 comes (2 +
    // 1) % 3 = 0; a skipped or wrongly matched frame would break the chain.
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], (seen[i - 1] + 1) % 3) << "at " << i;
    EXPECT_EQ(static_cast<unsigned long>(list->currentRow()), seen.back());
    // With three templates, a fourth change of row means that the list went round and returned to
    // one already seen. The bound is low because several frames may pass between two samples.
    EXPECT_GE(rows.size(), 4u);
    EXPECT_EQ(child<QLabel>(*controller, "similarityLabel")->text(), "Similarity: 1");
}

VELTRANO_GUI_TEST_MAIN()
