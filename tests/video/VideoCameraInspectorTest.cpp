// The camera settings window on the test camera (offscreen Qt): which data it accepts, one window per device,
// the form and its edits, Apply, Reset, changes announced by the camera, the dialog's shape, closing, and the
// plug-in's rows that create and describe it.
#include "Stream/video/VideoCameraStreamPropertiesInspector.h"
#include "Stream/video/VideoCameraStreamPropertiesInspectorController.h"

#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/plugin/StreamAlgorithmFactory.h"
#include "Stream/plugin/StreamDataAnnotationFactory.h"
#include "Stream/video/OpenPnpCapture.h"
#include "Stream/video/VideoCameraStreamOpenPnp.h"
#include "tests/video/support/TestCamera.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        using Testing::Device;
        using Testing::makeFormat;
        using Testing::TestCameraStream;
        using Controller = VideoCameraStreamPropertiesInspectorController;

        // The refusal a second window shows in place of the form. The tests compare it with
        // label() for equality, so it has to match the window's text to the character, line break
        // included.
        const QString kRefusal = "There is already a Settings Window open for this device!\nPlease use the other one!";

        // The one format listed here is what makes index 0 valid for setFormat in camera().
        Device device(const std::string& name, const std::string& id)
        {
            Device d;
            d.name = name;
            d.uniqueId = id;
            d.formats = {makeFormat(0, 640, 480, 30)};
            return d;
        }

        // Name and id vary separately, so a test can build two different devices that share a
        // name. The format is set here so that each test starts with a camera that already has
        // one.
        std::unique_ptr<TestCameraStream> camera(const std::string& name = "Scripted camera",
                                                 const std::string& id = "test-0")
        {
            auto c = std::make_unique<TestCameraStream>(device(name, id));
            c->setFormat(0);
            return c;
        }

        // An image stream that is no camera and never produces work: doWork() returns no next
        // call. It stands for data the inspector has to turn down.
        class IdleImageStream : public ImageStream
        {
        public:
            IdleImageStream() : ImageStream("plain") {}

        protected:
            bool openImpl() override { return true; }
            bool closeImpl() override { return true; }
            bool startImpl() override { return true; }
            bool stopImpl() override { return true; }
            NextCall doWork() override { return std::nullopt; }
        };

        // An inspector window as the host holds it: the algorithm and its controller.
        struct Window
        {
            explicit Window(Data* data)
                : inspector(std::make_unique<VideoCameraStreamPropertiesInspector>(data)),
                  controller(std::make_unique<Controller>(inspector.get()))
            {
            }
            // The controller was built on a raw pointer to the inspector, so it has to go while
            // the inspector still exists. Ending a Window early is also how the tests close it in
            // the middle of a test.
            ~Window()
            {
                controller.reset();
                inspector.reset();
            }

            // The scroll area holds either a message label or the form. This returns the message,
            // and an empty string when the form is there, so a test can tell the two states apart
            // through label() and form().
            QString label() const
            {
                auto* area = controller->findChild<QScrollArea*>();
                auto* label = area ? qobject_cast<QLabel*>(area->widget()) : nullptr;
                return label ? label->text() : QString();
            }
            // The counterpart of label(): null when the window shows a message instead of
            // parameters, which is how the tests recognise a refused window.
            PropertiesWidget* form() const
            {
                auto* area = controller->findChild<QScrollArea*>();
                return area ? dynamic_cast<PropertiesWidget*>(area->widget()) : nullptr;
            }
            // The line edit of a parameter; `group` names the sub-record, empty for the top level.
            QLineEdit* edit(const QString& group, const QString& key) const
            {
                QWidget* scope = form();
                if (!scope)
                    return nullptr;
                if (!group.isEmpty())
                {
                    // Boxes of an earlier form can still be children after a reload, so hidden
                    // ones are passed over and the last remaining match wins. Testing isVisible()
                    // alone would not do: it is false for all children of a window that is not on
                    // screen, while isHidden() is not.
                    for (auto* box : scope->findChildren<QGroupBox*>(group))
                        if (box->isVisible() || !box->isHidden())
                            scope = box;
                }
                // The form replaced last is the only one not hidden.
                QLineEdit* found = nullptr;
                // findChildren searches the whole tree, so a top-level lookup has to drop edits
                // that sit directly in a group box. For example edit("", "x") does not return the
                // "x" of "Roi", while edit("Roi", "x") searches inside that box and needs no such
                // test.
                for (auto* e : scope->findChildren<QLineEdit*>(key))
                    if (!e->isHidden() && (group.isEmpty() ? !qobject_cast<QGroupBox*>(e->parentWidget()) : true))
                        found = e;
                return found;
            }
            // Imitates a user who types a value and leaves the field. The ASSERT returns from this
            // helper alone, so after a missing field the calling test carries on with its next
            // line.
            void type(const QString& group, const QString& key, const QString& text)
            {
                QLineEdit* e = edit(group, key);
                ASSERT_NE(e, nullptr) << key.toStdString();
                e->setText(text);
                // setText() does not emit editingFinished, so without this line the window would
                // never hear of the edit.
                emit e->editingFinished();
            }
            // Finds a button by its exact caption and gives null when there is none. Callers that
            // click the result directly rely on the caption being present.
            QPushButton* button(const QString& text) const
            {
                for (auto* b : controller->findChildren<QPushButton*>())
                    if (b->text() == text)
                        return b;
                return nullptr;
            }

            // Members are initialised in the order of declaration, so the inspector has to stay
            // above the controller, whose constructor argument is inspector.get().
            std::unique_ptr<VideoCameraStreamPropertiesInspector> inspector;
            std::unique_ptr<Controller> controller;
        };

        // A main window that notes the request to close an algorithm and does nothing else. The
        // algorithm therefore stays alive under its Window, and the test can still compare its
        // pointer afterwards.
        class RecordingWindow : public MainWindowBase
        {
        public:
            void closeAlgorithm(Algorithm* algorithm, bool flag, bool, bool) override
            {
                closes.emplace_back(algorithm, flag);
            }
            std::vector<std::pair<Algorithm*, bool>> closes;
        };

        // Reduces the camera's recorded calls to their names, in order, for tests where the
        // arguments do not matter.
        std::vector<std::string> operations(const TestCameraStream& c)
        {
            std::vector<std::string> out;
            for (const auto& call : c.calls())
                out.push_back(call.operation);
            return out;
        }
    } // namespace

    TEST(VideoCameraInspectorTest, CompatibleWithExactlyOneCameraThatHasSettings)
    {
        auto first = camera();
        auto second = camera("Other", "test-1");
        OpenPnpCapture::setInstance(nullptr);
        VideoCameraStreamOpenPnp openPnp("none");
        IdleImageStream plain;
        struct Case
        {
            const char* name;
            DataList data;
            bool compatible;
        };
        // Both two-element lists begin with the camera that is accepted alone, so it is the second
        // element that makes them fail.
        const Case cases[] = {
            {"one test camera", DataList{first.get()}, true},
            {"two cameras", DataList{first.get(), second.get()}, false},
            {"a camera and an image stream", DataList{first.get(), &plain}, false},
            {"an OpenPNP camera, whose configuration is empty", DataList{&openPnp}, false},
            {"a plain image stream", DataList{&plain}, false},
            {"nothing", DataList{}, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // The log is emptied for each case, so the two entries expected below come from this
            // case's two createCompatible calls.
            first->clearCalls();
            // A null second argument only asks whether the data fits; the call after it, with a
            // pointer, also creates the inspector. Both have to give the same answer.
            EXPECT_EQ(VideoCameraStreamPropertiesInspector::createCompatible(c.data, nullptr), c.compatible);
            Algorithm* created = nullptr;
            EXPECT_EQ(VideoCameraStreamPropertiesInspector::createCompatible(c.data, &created), c.compatible);
            EXPECT_EQ(created != nullptr, c.compatible);
            if (created)
            {
                auto* inspector = dynamic_cast<VideoCameraStreamPropertiesInspector*>(created);
                ASSERT_NE(inspector, nullptr);
                EXPECT_EQ(inspector->data(), first.get());
                EXPECT_EQ(operations(*first), (std::vector<std::string>{"configuration", "configuration"}))
                    << "the configuration is read on every call";
            }
            // The created inspector belongs to the caller. For refused cases the pointer is still
            // null, and deleting null does nothing.
            delete created;
        }

        // Built directly, without asking createCompatible first, so the window meets data it has
        // no settings for. It has to show a message, and Apply and Reset have to cope with there
        // being no form.
        Window window(&plain);
        EXPECT_EQ(window.label(), "No matching Settings Controller found");
        EXPECT_EQ(window.form(), nullptr);
        window.controller->onButtonApplyClicked();
        window.controller->onButtonResetClicked();
    }

    TEST(VideoCameraInspectorTest, OneWindowPerDeviceName)
    {
        auto cam = camera();
        auto twin = camera("Scripted camera", "test-twin");  // another device of the same name
        auto other = camera("Other", "test-1");

        // Held by pointer so that the test can close the windows in an order of its own choosing.
        auto first = std::make_unique<Window>(cam.get());
        ASSERT_NE(first->form(), nullptr);
        auto second = std::make_unique<Window>(cam.get());
        EXPECT_EQ(second->label(), kRefusal);
        EXPECT_EQ(second->form(), nullptr);
        {
            // The twin has another unique id but the same name and is still refused, so the name
            // is what counts. The inner scope closes both windows before the next step, leaving
            // the first window as the holder of the name.
            Window sameName(twin.get());
            EXPECT_EQ(sameName.label(), kRefusal) << "two cameras with one name share the key";
            Window otherDevice(other.get());
            EXPECT_NE(otherDevice.form(), nullptr);
        }
        // Emptied after the windows are built, so that whatever opening them asked of the camera
        // is not taken for the work of Apply or Reset.
        cam->clearCalls();
        second->controller->onButtonApplyClicked();
        second->controller->onButtonResetClicked();
        EXPECT_TRUE(cam->calls().empty()) << "a refused window edits nothing";

        second.reset();
        Window third(cam.get());
        EXPECT_EQ(third.label(), kRefusal) << "the refused window did not own the key";
        // The third window is still open here, but it was refused and holds nothing. Closing the
        // first one is enough to free the name for the fourth.
        first.reset();
        Window fourth(cam.get());
        EXPECT_NE(fourth.form(), nullptr);
        EXPECT_EQ(fourth.controller->windowTitle(), "Camera Property Settings (Scripted camera)");
    }

    TEST(VideoCameraInspectorTest, EditsTryApplyAndResetForceApply)
    {
        auto cam = camera();
        auto* region = cam->settings<VideoStreamSettings::RegionOfInterest>();
        auto* gain = cam->settings<VideoStreamSettings::Gain>();
        VideoStreamSettings::RegionOfInterest::ROI quarter{0, 0, 320, 240};
        // Set before the window opens, because Reset returns to the values of that moment. The 320
        // x 240 region is what the reset record below has to contain.
        ASSERT_TRUE(region->set(quarter));
        Window window(cam.get());
        ASSERT_NE(window.form(), nullptr);
        ASSERT_NE(window.edit("Roi", "x"), nullptr);
        EXPECT_EQ(window.edit("Roi", "x")->text(), "0");

        // An edit sends only the changed parameter, under its full name, and the form shows the answer.
        cam->clearCalls();
        // The camera answers 11 with 10. Because the two differ, a form showing 10 proves that it
        // displays the camera's answer and not the typed text.
        window.type("Roi", "x", "11");
        auto calls = cam->calls();
        ASSERT_EQ(calls.size(), 1u) << "no reload while trying: the camera's change signal is ignored";
        EXPECT_EQ(calls[0].operation, "tryApplySettings");
        // Refers into the local copy of the calls, so it must not be used once `calls` is assigned
        // again for Apply.
        const Properties& change = calls[0].record;
        // Nothing at the top level and a single "Roi" record holding x alone: y, w and h were not
        // edited and are not sent.
        EXPECT_TRUE(change.params().empty());
        ASSERT_EQ(change.subProperties().size(), 1u);
        EXPECT_EQ(change.subProperties()[0]->name(), "Roi");
        EXPECT_EQ(change.subProperties()[0]->params(), std::vector<std::string>{"x"});
        std::string text;
        EXPECT_TRUE(change.param("Roi/x", text));
        EXPECT_EQ(text, "11");
        EXPECT_EQ(window.edit("Roi", "x")->text(), "10") << "the camera's answer";
        EXPECT_EQ(region->value().x, 10);
        ASSERT_NE(window.edit("", "gain"), nullptr) << "the other values stay in the form";

        // The same check at the top level: 42 is typed, the camera answers 10, and 10 is the gain
        // that Apply has to send below.
        window.type("", "gain", "42");
        EXPECT_EQ(window.edit("", "gain")->text(), "10");

        // Apply sends every value of the form.
        window.type("", "exposure", "5");
        // The exposure edit has already made a call of its own; emptying the log leaves Apply's
        // call as the single one expected.
        cam->clearCalls();
        window.button("Apply")->click();
        calls = cam->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].operation, "forceApplySettings");
        double number = 0;
        int integer = 0;
        EXPECT_TRUE(calls[0].record.param("gain", number));
        EXPECT_EQ(number, 10.0);
        EXPECT_TRUE(calls[0].record.param("exposure", number));
        EXPECT_EQ(number, 5.0);
        EXPECT_TRUE(calls[0].record.param("Roi/x", integer));
        EXPECT_EQ(integer, 10);
        // The height was never edited, so finding 240 here shows that Apply sends untouched fields
        // too, unlike an edit.
        EXPECT_TRUE(calls[0].record.param("Roi/h", integer));
        EXPECT_EQ(integer, 240);

        // Reset goes back to the values of the moment the window opened, then force-applies them; the
        // camera's change signal after the flag is cleared reloads the form.
        cam->clearCalls();
        window.button("Reset")->click();
        calls = cam->calls();
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0].operation, "forceApplySettings");
        // Gain 1 and exposure 10 are what the camera held when the window opened, and the region
        // is the quarter set above. The records are compared whole, so a parameter too many fails
        // as well as one missing.
        Properties initial;
        initial.setParam("gain", 1.0);
        initial.setParam("exposure", 10.0);
        initial.setParam("Roi/x", 0);
        initial.setParam("Roi/y", 0);
        initial.setParam("Roi/w", 320);
        initial.setParam("Roi/h", 240);
        EXPECT_EQ(calls[0].record, initial) << calls[0].record.toText();
        ASSERT_GE(calls.size(), 2u);
        // The first call is the forced apply, so the loop starts at 1. The number of reloads is
        // left open beyond needing at least one, since it depends on how many changes the camera
        // announces.
        for (size_t i = 1; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].operation, "configuration") << "one reload per announced change";
        EXPECT_EQ(window.edit("", "gain")->text(), "1");
        EXPECT_EQ(window.edit("Roi", "x")->text(), "0");
        EXPECT_EQ(gain->value(), 1.0);
        EXPECT_EQ(region->value(), quarter);
    }

    TEST(VideoCameraInspectorTest, ACameraChangeOutsideAnApplyReloadsTheForm)
    {
        auto cam = camera();
        Window window(cam.get());
        auto* gain = cam->settings<VideoStreamSettings::Gain>();
        cam->clearCalls();
        // Set on the camera itself, not through the form, so the window has no apply of its own in
        // progress and must not ignore the signal. No events are processed before the checks, so
        // the reload has to happen within this call.
        ASSERT_TRUE(gain->set(7));
        EXPECT_EQ(operations(*cam), std::vector<std::string>{"configuration"});
        ASSERT_NE(window.edit("", "gain"), nullptr);
        EXPECT_EQ(window.edit("", "gain")->text(), "7");
    }

    TEST(VideoCameraInspectorTest, TheDialogsShape)
    {
        auto cam = camera();
        Window window(cam.get());
        Controller& dialog = *window.controller;
        EXPECT_EQ(dialog.sizeHint(), QSize(400, 640));
        EXPECT_EQ(dialog.minimumSizeHint(), QSize(400, 480));
        EXPECT_EQ(dialog.supportedLocations(), std::vector<int>{0});
        EXPECT_EQ(dialog.preferredLocation(), 0);
        EXPECT_FALSE(dialog.windowIcon().isNull()) << ":/Logo.ico loads";

        auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->contentsMargins(), QMargins(0, 0, 0, 0));
        EXPECT_EQ(grid->spacing(), 0);
        auto* area = dialog.findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->minimumSize(), QSize(320, 480));
        EXPECT_EQ(area->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        EXPECT_EQ(area->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        EXPECT_TRUE(area->widgetResizable());
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(area), &row, &column, &rowSpan, &columnSpan);
        // The area starts at the top left and spans two columns, one for each button in the row
        // below. The row span is fetched but not compared.
        EXPECT_EQ((std::vector<int>{row, column, columnSpan}), (std::vector<int>{0, 0, 2}));
        for (const auto& [text, col] : {std::pair<QString, int>{"Apply", 0}, {"Reset", 1}})
        {
            QPushButton* b = window.button(text);
            ASSERT_NE(b, nullptr) << text.toStdString();
            grid->getItemPosition(grid->indexOf(b), &row, &column, &rowSpan, &columnSpan);
            EXPECT_EQ((std::vector<int>{row, column}), (std::vector<int>{1, col}));
        }

        PropertiesWidget* form = window.form();
        ASSERT_NE(form, nullptr);
        EXPECT_FALSE(form->autoFillBackground());
        // Role NoRole (17) means the parent's role.
        EXPECT_EQ(static_cast<int>(QPalette::NoRole), 17);
        EXPECT_EQ(form->backgroundRole(), area->viewport()->backgroundRole());
        QLayout* layout = form->layout();
        // Guards the lookup of the last item: with an empty layout the index would be -1 and
        // itemAt() would return null.
        ASSERT_GT(layout->count(), 0);
        QSpacerItem* spacer = layout->itemAt(layout->count() - 1)->spacerItem();
        ASSERT_NE(spacer, nullptr) << "a spacer ends the form";
        // With no size of its own and an expanding vertical policy, the spacer takes up the spare
        // height, which keeps the parameter rows together at the top.
        EXPECT_EQ(spacer->sizeHint(), QSize(0, 0));
        EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        EXPECT_EQ(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

        // A reload keeps the spacer last.
        cam->settings<VideoStreamSettings::Gain>()->set(3);
        // Uses the layout pointer fetched before the reload, so this also relies on the reload
        // refilling the same form widget and not replacing it.
        EXPECT_NE(layout->itemAt(layout->count() - 1)->spacerItem(), nullptr);

        // Showing and finishing: the window asks its main window to close the algorithm, with false.
        RecordingWindow main;
        dialog.setMainWindow(&main);
        dialog.init();
        EXPECT_TRUE(dialog.isVisible());
        dialog.updateWidget();
        // The close request reaches the recording window, which destroys nothing, so the dialog
        // and its inspector can still be used in the lines below.
        dialog.reject();
        ASSERT_EQ(main.closes.size(), 1u);
        EXPECT_EQ(main.closes[0], (std::pair<Algorithm*, bool>{window.inspector.get(), false}));
        // `main` is declared after `window` and is destroyed before it, so the dialog has to drop
        // the pointer first or it would keep one to a window that is gone.
        dialog.setMainWindow(nullptr);
    }

    TEST(VideoCameraInspectorTest, ThePlugInsRowsCreateAndDescribeIt)
    {
        auto cam = camera();
        const StreamAlgorithmFactory algorithms;
        std::unique_ptr<Algorithm> algorithm =
            algorithms.instantiateAlgorithm("Stream.VideoCameraStreamPropertiesInspector", DataList{cam.get()});
        ASSERT_NE(algorithm, nullptr);
        auto* inspector = dynamic_cast<VideoCameraStreamPropertiesInspector*>(algorithm.get());
        ASSERT_NE(inspector, nullptr);
        EXPECT_EQ(inspector->data(), cam.get());
        // The same name with no data gives null: the factory applies the compatibility check and
        // does not create an inspector without a camera.
        EXPECT_EQ(algorithms.instantiateAlgorithm("Stream.VideoCameraStreamPropertiesInspector", DataList{}), nullptr);

        const StreamAlgorithmControllerFactory controllers;
        std::unique_ptr<AlgorithmController> controller(controllers.create(inspector));
        ASSERT_NE(dynamic_cast<Controller*>(controller.get()), nullptr);
        EXPECT_EQ(controller->algorithm(), inspector);
        // The inspector is owned by `algorithm`; the controller that points to it is released
        // first.
        controller.reset();

        const StreamDataAnnotationFactory annotations;
        EXPECT_EQ(annotations.dataDescription(*cam), "Video Camera Stream");
        EXPECT_EQ(annotations.dataIconPath(*cam), ":/VideoStreamIcon.png");
        // Comparing the path is not enough, since a resource missing from the program would go
        // unnoticed; a pixmap that is not null shows that the icon loads.
        EXPECT_FALSE(QPixmap(QString::fromStdString(annotations.dataIconPath(*cam))).isNull());
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    // Qt needs the application object before any widget or pixmap is made, so it is built before
    // the tests run and outlives them.
    QApplication application(argc, argv);
    Veltrano::OpenPnpCapture::setInstance(nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
