// StreamControllerBase: the generic panel (buttons per action, failure boxes), the hand-over of the output to
// the data model, the stream-deletion close, and the destruction that deletes the stream without closing
// itself.
#include "GuiTestSupport.h"

#include "Stream/gui/StreamControllerBase.h"

#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"
#include "Host/data/DataGroup.h"
#include "Host/gui/app/ApplicationController.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/widget/DataWidget.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Stream/core/StreamAlgorithm.h"
#include "Stream/core/TrackingStream.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace Veltrano;

namespace
{
    // Stream with a single parameter, "rate", starting at 5. The tests find its edit field in the
    // panel under that name.
    class ParamStream : public TrackingStream
    {
    public:
        ParamStream() : TrackingStream("Param stream"), m_rate("rate", 5, this) {}
        // Waits for the close here, while the overrides below still exist; once this destructor
        // has finished, a virtual call no longer reaches them. The wait ends after ten seconds at
        // the latest.
        ~ParamStream() override { closeAsync().wait_for(std::chrono::seconds(10)); }
        Parameter<int> m_rate;

    protected:
        bool openImpl() override { return true; }
        bool closeImpl() override { return true; }
        bool startImpl() override { return true; }
        bool stopImpl() override { return true; }
        NextCall doWork() override { return std::nullopt; }
    };

    // Makes a ParamStream on compute (or a group holding one, proxied by it); records how often it ran.
    class TestStreamAlgorithm : public StreamAlgorithm
    {
    public:
        // The order of registration is the order expected of the buttons. "compute" and the
        // flagged "hidden" are there to be left out, one as the first action and the other between
        // the two that remain.
        explicit TestStreamAlgorithm(bool asGroup = false) : m_asGroup(asGroup)
        {
            registerAction("compute", "Compute", false, [] { return 0; });
            // The status is read when the action runs, not when it is registered, so a test can
            // set nextStatus anew before each click.
            registerAction("removeMesh", "Remove mesh", false, [this] { return nextStatus; });
            registerAction("hidden", "Hidden", true, [] { return 0; });
            registerAction("addPointCloud", "Add point cloud", false, [] { return 0; });
        }
        ~TestStreamAlgorithm() override { disconnectAll(); }

        // Accepts empty input only. With a null output pointer it just answers; otherwise the
        // caller owns the algorithm it gets.
        static bool createCompatible(const DataList& data, Algorithm** out)
        {
            if (!data.empty())
                return false;
            if (out)
                *out = new TestStreamAlgorithm();
            return true;
        }

        void compute() override
        {
            ++computes;
            // The algorithm holds the stream as a plain pointer until takeOutput() passes on the
            // ownership.
            m_stream = new ParamStream();
            setStatus(Success);
        }
        OwningDataList takeOutput() override
        {
            if (!m_asGroup)
                return StreamAlgorithmBase::takeOutput();
            OwningDataList out;
            // Without a stream, or when the output was taken before, the list is empty. Building
            // the group a second time would give the same stream two owners.
            if (!m_stream || isOutputTaken())
                return out;
            auto group = std::make_unique<DataGroup>("group");
            group->add(std::unique_ptr<Data>(m_stream));
            // The group owns the stream from the line above on; the proxy and m_stream merely
            // refer to it. The proxy is how the controller finds the stream inside the group.
            group->setProxyData(m_stream);
            m_group = group.get();
            out.add(std::move(group));
            setOutputTaken(true);
            return out;
        }
        Stream* stream() override { return m_stream; }
        DataGroup* dataGroup() override { return m_group; }
        // Forgets the stream without deleting it, for use when its owner has destroyed it.
        void resetStream() override { m_stream = nullptr; }

        int computes = 0;
        int nextStatus = 0;

    private:
        const bool m_asGroup;
        ParamStream* m_stream = nullptr;
        DataGroup* m_group = nullptr;
    };

    // Gives the algorithm the identifier "Test.Actions", made of the factory's name and the
    // registered one. The last part of the path, "Action Algorithm", is the name that the failure
    // box shows as its title.
    class TestFactory : public AlgorithmFactory
    {
    public:
        TestFactory() : AlgorithmFactory("Test")
        {
            registerAlgorithm<TestStreamAlgorithm>("Actions", "Test;Streams;Action Algorithm", {}, std::nullopt);
        }
    };

    // The application controller is declared before the window that receives its address, so it
    // outlives the window.
    class StreamControllerBaseTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(settingsDir.isValid());
            // Puts the settings into a temporary directory, so a test neither reads nor changes
            // the settings of the user who runs it.
            GlobalSettings::setLocation(settingsDir.path().toStdString());
        }

        // Places a controller for the algorithm in the window and runs init.
        StreamControllerBase* place(TestStreamAlgorithm* algorithm, bool generateUi = true)
        {
            // The window owns the controller, which is placed before init() because init() adds
            // the output to the window's data model.
            auto* controller = static_cast<StreamControllerBase*>(
                window.addController(std::make_unique<StreamControllerBase>(algorithm, generateUi)));
            controller->init();
            return controller;
        }

        QTemporaryDir settingsDir;
        ApplicationController app;
        MainWindowBase window{&app};
    };

    // Looks at direct children alone, so a button inside a nested widget such as the properties
    // widget is not taken for an action's button.
    std::vector<QString> buttonTexts(QWidget* w)
    {
        std::vector<QString> out;
        for (auto* b : w->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
            out.push_back(b->text());
        return out;
    }
}

// The table stands on both sides of each limit: 0 and -1 are no failure while -2 is, and 1 to 1000
// are failures while 1001 is not.
TEST(StreamControllerBaseStatus, FailureStatusesAreTheDocumentedRanges)
{
    struct Case
    {
        int status;
        bool failure;
    };
    for (Case c : {Case{0, false}, {-1, false}, {-2, true}, {-3, true}, {-5, true}, {1, true}, {1000, true},
                   {1001, false}})
        EXPECT_EQ(StreamControllerBase::isFailureStatus(c.status), c.failure) << c.status;
}

TEST_F(StreamControllerBaseTest, ButtonsFollowTheActionsInOrderSkippingComputeAndFlagged)
{
    auto* algorithm = static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::make_unique<TestStreamAlgorithm>()));
    StreamControllerBase* controller = place(algorithm);
    EXPECT_EQ(buttonTexts(controller), (std::vector<QString>{"Remove mesh", "Add point cloud"}));
    ASSERT_NE(controller->propertiesWidget(), nullptr);
}

TEST_F(StreamControllerBaseTest, FailingActionShowsAnInformationBoxTitledWithTheAlgorithmName)
{
    TestFactory factory;
    // Made through the factory, unlike in the other tests, because the title of the box comes from
    // the name registered there.
    std::unique_ptr<Algorithm> made = factory.instantiateAlgorithm("Test.Actions", DataList());
    ASSERT_NE(made, nullptr);
    auto* algorithm = static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::move(made)));
    StreamControllerBase* controller = place(algorithm);
    // The button's object name is the action's name followed by "Button".
    QPushButton* remove = controller->findChild<QPushButton*>("removeMeshButton");
    ASSERT_NE(remove, nullptr);

    struct Seen
    {
        QString title;
        QString text;
    };
    for (int status : {1, -2, -5, 0, -1, 1001})
    {
        algorithm->nextStatus = status;
        std::vector<Seen> boxes;
        // Closes whatever modal box appears while the click runs; a box nobody closed would block the test.
        QTimer closer;
        // The click does not return while a message box is open, so the box has to be closed from
        // the timer, which fires in the box's own event loop.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            {
                boxes.push_back({box->windowTitle(), box->text()});
                box->button(QMessageBox::Ok)->click();
            }
        });
        // The timer repeats, so a second box for the same click would be closed and counted too,
        // and the size check below would fail.
        closer.start(5);
        QTest::mouseClick(remove, Qt::LeftButton);
        closer.stop();
        if (StreamControllerBase::isFailureStatus(status))
        {
            ASSERT_EQ(boxes.size(), 1u) << status;
            EXPECT_EQ(boxes[0].title, "Action Algorithm");
            EXPECT_EQ(boxes[0].text, QString("The action removeMesh has failed (Error %1)").arg(status));
        }
        else
            EXPECT_TRUE(boxes.empty()) << status;
    }
}

// init() runs an algorithm that has not run yet, moves its output into the data model, registers
// the algorithm with the application and fills the panel from the stream.
TEST_F(StreamControllerBaseTest, InitHandsTheOutputToTheModelAndRegisters)
{
    auto* algorithm = static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::make_unique<TestStreamAlgorithm>()));
    StreamControllerBase* controller = place(algorithm);
    EXPECT_EQ(algorithm->computes, 1);
    ASSERT_NE(controller->stream(), nullptr);
    EXPECT_TRUE(window.dataModel().contains(controller->stream()));
    EXPECT_EQ(app.registeredAlgorithms(), std::vector<Algorithm*>{algorithm});
    // The panel shows the stream's parameter.
    auto* rate = controller->findChild<QLineEdit*>("rate");
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(rate->text(), "5");
}

// The output was taken before the controller existed. init() must then neither compute again,
// which would make a second stream, nor add a stream that someone else owns; it still picks up the
// stream to show it.
TEST_F(StreamControllerBaseTest, OutputAlreadyTakenIsNeitherRunNorAdded)
{
    auto* algorithm = static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::make_unique<TestStreamAlgorithm>()));
    algorithm->compute();
    OwningDataList taken = algorithm->takeOutput();
    ASSERT_EQ(taken.size(), 1u);
    StreamControllerBase* controller = place(algorithm);
    EXPECT_EQ(algorithm->computes, 1);
    EXPECT_EQ(controller->stream(), taken[0]);
    EXPECT_TRUE(window.dataModel().items().empty());
    // The stream is ours here: the controller must not delete it through the model it is not in.
    controller->onDataDeleting(taken[0]);
}

// When the output is a group, the model receives the group, while the controller works with the
// stream that the group names as its proxy.
TEST_F(StreamControllerBaseTest, GroupProxyBecomesTheOutputStream)
{
    auto* algorithm =
        static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::make_unique<TestStreamAlgorithm>(true)));
    StreamControllerBase* controller = place(algorithm);
    ASSERT_NE(controller->dataGroup(), nullptr);
    EXPECT_EQ(controller->stream(), controller->dataGroup()->proxyData());
    EXPECT_TRUE(window.dataModel().contains(controller->dataGroup()));
}

TEST_F(StreamControllerBaseTest, DeletingTheStreamClosesTheControllerOnce)
{
    auto* algorithm = static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::make_unique<TestStreamAlgorithm>()));
    StreamControllerBase* controller = place(algorithm);
    // Deletes the stream as a user would from the data list, while the controller is still open.
    window.dataWidget().deleteData(DataList{controller->stream()});
    // The controller is still alive here: it has let go of the stream and asked for the close, but
    // the window carries that out later, from the event loop.
    EXPECT_EQ(controller->stream(), nullptr);
    ASSERT_EQ(window.closeRequests().size(), 1u);
    EXPECT_EQ(window.closeRequests()[0].algorithm, algorithm);
    EXPECT_FALSE(window.closeRequests()[0].flag);
    EXPECT_EQ(app.updatedAlgorithms(), std::vector<Algorithm*>{algorithm});
    // From here on the controller pointer is not used, because the window destroys the controller
    // along with the algorithm.
    ASSERT_TRUE(GuiTest::eventually([&] { return window.algorithms().empty(); }));
    EXPECT_TRUE(window.controllers().empty());
    // The controller went without deleting anything more.
    EXPECT_EQ(window.dataWidget().deleteCalls(), 1);
    EXPECT_EQ(window.closeRequests().size(), 1u);
}

// Destroying the controller deletes its stream through the data widget, once, and does not ask to close
// itself (its data-model connection ends first).
TEST_F(StreamControllerBaseTest, DestroyingTheControllerDeletesTheStreamWithoutClosingItself)
{
    // The test owns both objects instead of the window, so the controller can be destroyed alone
    // and the algorithm examined afterwards.
    auto algorithm = std::make_unique<TestStreamAlgorithm>();
    auto controller = std::make_unique<StreamControllerBase>(algorithm.get(), true);
    // Does what placing the controller in the window would otherwise do, and must come before
    // init(), which needs the window's data model.
    controller->setMainWindow(&window);
    controller->init();
    Data* stream = controller->stream();
    ASSERT_NE(stream, nullptr);
    bool streamGone = false;
    stream->signalDeleted.connect([&](const Data*) { streamGone = true; });
    controller.reset();
    EXPECT_TRUE(streamGone);
    EXPECT_EQ(window.dataWidget().deleteCalls(), 1);
    EXPECT_EQ(app.updatedAlgorithms(), std::vector<Algorithm*>{algorithm.get()});
    EXPECT_TRUE(window.closeRequests().empty());
    // The algorithm's pointer has been reset as well; otherwise it would still point to the
    // deleted stream.
    EXPECT_EQ(algorithm->stream(), nullptr);
}

// With generateUi false there is neither a properties widget nor a button, so both slots have to
// cope with the missing widget. The stream is created all the same.
TEST_F(StreamControllerBaseTest, WithoutGeneratedUiBothSlotsDoNothing)
{
    auto* algorithm = static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::make_unique<TestStreamAlgorithm>()));
    StreamControllerBase* controller = place(algorithm, false);
    EXPECT_EQ(controller->propertiesWidget(), nullptr);
    EXPECT_TRUE(buttonTexts(controller).empty());
    controller->updatePropertiesWidget();
    controller->onParameterChanged();
    EXPECT_NE(controller->stream(), nullptr);
}

TEST_F(StreamControllerBaseTest, AnEditConfiguresTheStreamAndAWorkerChangeRefreshesOnTheGuiThread)
{
    auto* algorithm = static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::make_unique<TestStreamAlgorithm>()));
    StreamControllerBase* controller = place(algorithm);
    auto* stream = static_cast<ParamStream*>(controller->stream());

    auto* rate = controller->findChild<QLineEdit*>("rate");
    ASSERT_NE(rate, nullptr);
    rate->setText("7");
    // setText() does not emit editingFinished, the signal on which the value is passed to the
    // stream, so the test emits it.
    emit rate->editingFinished();
    EXPECT_EQ(stream->m_rate.value(), 7);

    std::thread worker([&] { stream->m_rate.setValue(42); });
    worker.join();
    // The field is looked up afresh on each try and may be missing for a moment, because a refresh
    // can replace the panel's fields; the earlier rate pointer might be stale by then.
    ASSERT_TRUE(GuiTest::eventually([&] {
        auto* r = controller->findChild<QLineEdit*>("rate");
        return r && r->text() == "42";
    }));
}

TEST_F(StreamControllerBaseTest, InitWithoutAStreamIsHarmless)
{
    // Counts the call but creates no stream, as an algorithm might whose run gives no output.
    class Empty : public TestStreamAlgorithm
    {
    public:
        void compute() override { ++computes; }
    };
    auto* algorithm = static_cast<TestStreamAlgorithm*>(window.addAlgorithm(std::make_unique<Empty>()));
    StreamControllerBase* controller = place(algorithm);
    EXPECT_EQ(controller->stream(), nullptr);
    // Both slots are called with a panel but no stream to read from or write to.
    controller->updatePropertiesWidget();
    controller->onParameterChanged();
    // The algorithm is registered with the application even though it has no output.
    EXPECT_EQ(app.registeredAlgorithms().size(), 1u);
}

VELTRANO_GUI_TEST_MAIN()
