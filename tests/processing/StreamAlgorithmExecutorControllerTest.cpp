// The executor's panel, offscreen: the form, following the executor's parameters without writing back, Start
// with a typed name, and the embedded controller of the created algorithm (made on the GUI thread when the
// queue thread announces it), titled and not closable, in the main window.
#include "Stream/processing/StreamAlgorithmExecutorController.h"

#include "Host/gui/app/DataModel.h"
#include "Host/gui/widget/DataWidget.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/DefaultAlgorithmController.h"
#include "Host/gui/controller/DefaultControllerDecorator.h"
#include "Stream/plugin/StreamAlgorithmControllerFactory.h"
#include "Stream/processing/AlgorithmExecutorStream.h"
#include "Stream/processing/StreamAlgorithmExecutor.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/processing/ExecutorTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    class ExecutorControllerTest : public ::testing::Test
    {
    protected:
        // The processor script is shared between tests, so it is reset before anything can
        // process. The input must exist first, because the executor is built on a reference to it.
        void SetUp() override
        {
            registerTestProcessing();
            processorScript().reset();
            // The data model takes ownership; the fixture keeps a plain pointer, which dangles
            // once the model deletes the input.
            input = window.dataModel().add(std::make_unique<TestImageStream>());
            executor = static_cast<StreamAlgorithmExecutor*>(
                window.addAlgorithm(std::make_unique<StreamAlgorithmExecutor>(*static_cast<ImageStream*>(input))));
        }

        // Hands the panel to the window and then initialises it. The order matters: init comes
        // after the window is known, just as the tests with a panel on the stack call
        // setMainWindow before init.
        StreamAlgorithmExecutorController* place()
        {
            auto* controller = static_cast<StreamAlgorithmExecutorController*>(
                window.addController(std::make_unique<StreamAlgorithmExecutorController>(executor)));
            controller->init();
            return controller;
        }

        TestImageStream& source() { return *static_cast<TestImageStream*>(input); }

        MainWindowBase window;
        Data* input = nullptr;
        StreamAlgorithmExecutor* executor = nullptr;
    };

    // The form's widgets, found by their object names.
    struct Form
    {
        // findChild searches the whole widget tree and returns null for a name it does not find,
        // so renaming a widget in the form makes the tests dereference null.
        explicit Form(QWidget& w)
            : label_alg(w.findChild<QLabel*>("label_alg")), label(w.findChild<QLabel*>("label")),
              comboBox_alg(w.findChild<QComboBox*>("comboBox_alg")),
              spinBox_queueSize(w.findChild<QSpinBox*>("spinBox_queueSize")),
              checkBox_blocking(w.findChild<QCheckBox*>("checkBox_blocking")),
              checkBox_gpu(w.findChild<QCheckBox*>("checkBox_gpu")),
              pushButton_start(w.findChild<QPushButton*>("pushButton_start"))
        {
        }
        QLabel* label_alg;
        QLabel* label;
        QComboBox* comboBox_alg;
        QSpinBox* spinBox_queueSize;
        QCheckBox* checkBox_blocking;
        QCheckBox* checkBox_gpu;
        QPushButton* pushButton_start;
    };

    QStringList items(const QComboBox& box)
    {
        QStringList out;
        for (int i = 0; i < box.count(); ++i)
            out << box.itemText(i);
        return out;
    }
} // namespace

TEST_F(ExecutorControllerTest, TheForm)
{
    // Neither init nor a window is needed for these checks: the constructor alone builds the form
    // and fills the list.
    StreamAlgorithmExecutorController controller(executor);
    Form ui(controller);
    EXPECT_EQ(controller.windowTitle(), "Form");
    EXPECT_EQ(controller.size(), QSize(307, 155));
    EXPECT_EQ(ui.label_alg->text(), "Algorithm:");
    EXPECT_EQ(ui.label->text(), "Queue size:");
    // Compares the order as well as the names. The box is editable, so a name outside these five
    // can still be used, as "Scripted" is in a later test.
    EXPECT_EQ(items(*ui.comboBox_alg), (QStringList{"Basic Processing", "Image Resampling", "Operations Sequence",
                                                    "Common Filters", "Morphological Operations"}));
    EXPECT_TRUE(ui.comboBox_alg->isEditable());
    EXPECT_EQ(ui.spinBox_queueSize->minimum(), 1);
    EXPECT_EQ(ui.spinBox_queueSize->maximum(), 99);
    EXPECT_EQ(ui.spinBox_queueSize->value(), 5);
    EXPECT_EQ(ui.checkBox_blocking->text(), "Blocking");
    EXPECT_EQ(ui.checkBox_gpu->text(), "GPU");
    EXPECT_EQ(ui.pushButton_start->text(), "Start");
    // The plug-in's factory makes this panel for the executor; the caller owns what it makes.
    const std::unique_ptr<AlgorithmController> made(StreamAlgorithmControllerFactory().create(executor));
    // The cast also yields null for a null pointer, so this covers both a factory that makes
    // nothing and one that makes another panel.
    EXPECT_NE(dynamic_cast<StreamAlgorithmExecutorController*>(made.get()), nullptr);
}

TEST_F(ExecutorControllerTest, UpdateGuiFollowsTheExecutorWithoutWritingBack)
{
    auto* controller = place();
    Form ui(*controller);
    executor->setStreamAlgorithmName("My Filter");
    controller->updateGUI();
    // The unlisted name is added as an entry, 5 + 1 = 6. Going back to a listed name afterwards
    // leaves that entry in place, so the count stays 6.
    EXPECT_EQ(ui.comboBox_alg->count(), 6);
    EXPECT_EQ(ui.comboBox_alg->currentText(), "My Filter");
    executor->setStreamAlgorithmName("Common Filters");
    controller->updateGUI();
    EXPECT_EQ(ui.comboBox_alg->count(), 6) << "one of the five adds none";
    EXPECT_EQ(ui.comboBox_alg->currentText(), "Common Filters");

    // Changed elsewhere (another thread): the spin box follows, and nothing is written back.
    int writes = 0;
    auto counter = executor->queueSize.signalValueChanged.connect([&] { ++writes; });
    // Joining ends the write before the check begins and makes the plain counter readable here.
    // The spin box follows later, on the GUI thread, hence the polling.
    std::thread([&] { executor->queueSize.setValue(9); }).join();
    ASSERT_TRUE(GuiTest::eventually([&] { return ui.spinBox_queueSize->value() == 9; }));
    // The one change is setValue(9) itself; a write-back that signalled again would raise the
    // count.
    EXPECT_EQ(writes, 1);
    // The slot refers to a local variable, so it has to be gone before the test returns, while the
    // executor lives on in the window.
    counter->disconnect();

    // The widgets write the parameters; the spin box resizes the queue.
    ui.spinBox_queueSize->setValue(3);
    EXPECT_EQ(executor->queueSize.value(), 3);
    EXPECT_EQ(executor->queueCapacity(), 3);
    // A click toggles, so the expected true also depends on the box starting unchecked.
    ui.checkBox_blocking->click();
    EXPECT_TRUE(executor->forceBlocking.value());
    ui.checkBox_gpu->click();
    EXPECT_TRUE(executor->processOnGpu.value());
}

TEST_F(ExecutorControllerTest, StartThenTheFirstFrameEmbedsTheAlgorithmsController)
{
    auto* controller = place();
    Form ui(*controller);
    // Sets the text without choosing an entry, as typing would; Start has to read the text, not
    // the current index.
    ui.comboBox_alg->setEditText("Basic Processing");
    ui.pushButton_start->click();
    EXPECT_EQ(executor->streamAlgorithmName(), "Basic Processing");
    ASSERT_NE(controller->stream(), nullptr);
    EXPECT_TRUE(window.dataModel().contains(controller->stream())) << "the output went into the data model";

    source().emitFrame(taggedFrame(&source(), 1)); // processed on the queue thread
    // An idle queue would not be enough to wait for: the controller is made afterwards on this
    // thread, which must stay free to handle the announcement.
    ASSERT_TRUE(GuiTest::eventually([&] { return controller->dependentController() != nullptr; }));
    // isHidden reports an explicit hide. isVisible would also be false merely because a parent
    // window is not shown.
    EXPECT_TRUE(ui.comboBox_alg->isHidden());
    EXPECT_TRUE(ui.label_alg->isHidden());
    EXPECT_TRUE(ui.pushButton_start->isHidden());
    AlgorithmController* dependent = controller->dependentController();
    // The panel was added to the window too, yet the list holds just the embedded controller.
    EXPECT_EQ(window.placedControllers(), std::vector<AlgorithmController*>{dependent});
    auto* decorator = dynamic_cast<DefaultControllerDecorator*>(dependent->getDecorator());
    ASSERT_NE(decorator, nullptr);
    EXPECT_EQ(decorator->titleOverride(), "Stream: Basic Processing");
    EXPECT_FALSE(decorator->isClosable());
    EXPECT_NE(dynamic_cast<DefaultAlgorithmController*>(dependent), nullptr);
    EXPECT_EQ(executor->streamAlgorithm()->status(), Algorithm::Error) << "nothing was computed on it";

    // A controller opened later, on an executor with its algorithm and its output taken, embeds it at once.
    StreamAlgorithmExecutorController second(executor);
    second.setMainWindow(&window);
    second.init();
    EXPECT_NE(second.dependentController(), nullptr);
    EXPECT_TRUE(Form(second).pushButton_start->isHidden());
}

TEST_F(ExecutorControllerTest, NoControllerOfferedEmbedsNothing)
{
    auto* controller = place();
    Form(*controller).comboBox_alg->setEditText("Scripted");
    Form(*controller).pushButton_start->click();
    source().emitFrame(taggedFrame(&source(), 1));
    // The hidden button shows that the announcement was handled. Without this wait the null check
    // below would pass before anything had happened.
    ASSERT_TRUE(GuiTest::eventually([&] { return Form(*controller).pushButton_start->isHidden(); }));
    EXPECT_EQ(controller->dependentController(), nullptr);
    EXPECT_TRUE(window.placedControllers().empty());
}

// After the controller is gone, the executor's announcement reaches nothing.
TEST_F(ExecutorControllerTest, AnAnnouncementAfterTheControllerIsGone)
{
    {
        // The inner scope destroys the panel while the executor, owned by the window, stays alive
        // to signal.
        StreamAlgorithmExecutorController controller(executor);
        controller.setMainWindow(&window);
        controller.init();
    }
    executor->signalOutputChanged.emitSignal();
    // Delivers calls that were queued to this thread, so a leftover one would run inside the test.
    QCoreApplication::processEvents();
}

// Deleting the input closes the executor created on it, controller first, before the input goes; the
// controller takes the output with it.
TEST_F(ExecutorControllerTest, DeletingTheInputClosesTheExecutor)
{
    // The factory's name and the registered one form the identifier "Local.Executor". Going
    // through the factory passes the input as a DataList, unlike the fixture's executor, which is
    // constructed directly.
    AlgorithmFactory factory("Local");
    factory.registerAlgorithm<StreamAlgorithmExecutor>("Executor", "Executor", {}, std::nullopt);
    Algorithm* created = window.addAlgorithm(factory.instantiateAlgorithm("Local.Executor", DataList{input}));
    ASSERT_NE(created, nullptr);
    auto* controller = static_cast<StreamAlgorithmExecutorController*>(window.addController(
        std::make_unique<StreamAlgorithmExecutorController>(static_cast<StreamAlgorithmExecutor*>(created))));
    controller->init();
    Form(*controller).pushButton_start->click();
    // The input and the output that Start put there.
    ASSERT_EQ(window.dataModel().items().size(), 2u);
    // Includes the fixture's own executor, which has the same input but is not closed with it: the
    // count falls by exactly one.
    const size_t algorithms = window.algorithms().size();
    window.dataWidget().deleteData(DataList{input});
    EXPECT_EQ(window.algorithms().size(), algorithms - 1);
    EXPECT_TRUE(window.dataModel().items().empty()) << "the output went with the controller";
    // The object was deleted with the data, so the fixture's pointer must not be used again.
    input = nullptr;
}

VELTRANO_GUI_TEST_MAIN()
