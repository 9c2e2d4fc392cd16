// The generic parameter panel's change announcements, the main window's closing of an algorithm from a
// slot of its own controller, and its closing of the algorithms built on data the user deletes.
#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/core/Progress.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/widget/DataWidget.h"
#include "Host/config/Properties.h"
#include "Host/config/ValueCheck.h"
#include "Host/gui/SettingBox.h"
#include "Host/data/Data.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/gui/widget/PropertiesWidget.h"
#include "Host/gui/widget/Vec3Widget.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        // The destructor raises the flag it was given, so a test can tell real destruction from
        // mere removal from a window's list.
        class NoAlgorithm : public Algorithm
        {
        public:
            explicit NoAlgorithm(bool* destroyed) : m_destroyed(destroyed) {}
            ~NoAlgorithm() override { *m_destroyed = true; }
            void compute() override {}
            bool* m_destroyed;
        };

        // The controller's counterpart of NoAlgorithm: its flag is raised on destruction, so a
        // test can check separately that the panel and its algorithm went. The empty init builds
        // no widgets.
        class Panel : public AlgorithmController
        {
        public:
            Panel(Algorithm* a, bool* destroyed) : AlgorithmController(a), m_destroyed(destroyed) {}
            ~Panel() override { *m_destroyed = true; }
            void init() override {}
            bool* m_destroyed;
        };

        // What went, in order.
        std::vector<std::string> gone;

        // Leaves a line in gone when it is destroyed, labelled with the name of the first item in
        // its data list. The survives flag can be flipped after creation, so one instance can
        // first outlive a deletion and later be closed by another.
        class Watcher : public Algorithm
        {
        public:
            // Accepts any list, even an empty one, where the label falls back to "?". A null out
            // asks only whether the list would do, and then nothing is created.
            static bool createCompatible(const DataList& data, Algorithm** out)
            {
                if (out)
                    *out = new Watcher(data.empty() || !data[0] ? "?" : data[0]->name());
                return true;
            }
            explicit Watcher(std::string on) : m_on(std::move(on)) {}
            // The label is copied at construction, so this line does not depend on the data item
            // still existing. That matters because the order of algorithm and item in gone is what
            // the tests compare.
            ~Watcher() override { gone.push_back("algorithm on " + m_on); }
            void compute() override {}
            // The item being deleted is ignored: the flag gives the same answer for whichever one
            // it is.
            bool survivesDataDeletion(const Data*) override { return survives; }
            bool survives = false;
            std::string m_on;
        };

        // Adds only the word "panel" to gone, enough to show whether a controller went before or
        // after its algorithm.
        class WatcherPanel : public AlgorithmController
        {
        public:
            explicit WatcherPanel(Algorithm* a) : AlgorithmController(a) {}
            ~WatcherPanel() override { gone.push_back("panel"); }
            void init() override {}
        };

        // A data object that reports its own end. Calling name() in the destructor still works
        // because the Data base is destroyed only after this body has run.
        class Item : public Data
        {
        public:
            explicit Item(const std::string& name) : Data(name) {}
            ~Item() override { gone.push_back("item " + name()); }
        };

        // Runs a local event loop until a zero timer quits it. Work deferred before the call gets
        // its turn, and the test goes on without a fixed delay. It needs the QApplication created
        // in main.
        void runEventsOnce()
        {
            QEventLoop loop;
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
            loop.exec();
        }
    } // namespace

    // Four keys end in the same name at different depths, so a panel that announced only the last
    // part would report "x" four times and fail the comparison.
    TEST(PropertiesWidgetTest, AnEditInsideASubRecordIsAnnouncedWithItsPath)
    {
        Properties record;
        record.setParam("x", 1);
        record.setParam("Roi/x", 2);
        record.setParam("Other/x", 3);
        record.setParam("Other/Inner/x", 4);
        PropertiesWidget widget;
        widget.updateControls(record);
        std::vector<std::string> announced;
        widget.signalParameterChanged.connect([&announced](std::string key) { announced.push_back(key); });

        // An edit's object name is just the last part of its key, which is why one search finds
        // all four rows.
        const QList<QLineEdit*> edits = widget.findChildren<QLineEdit*>("x");
        ASSERT_EQ(edits.size(), 4);
        for (int i = 0; i < edits.size(); ++i)
        {
            edits[i]->setText(QString::number(10 + i));
            // setText does not emit editingFinished, which Qt sends when the user presses Enter or
            // leaves the field, so the test emits it by hand.
            emit edits[i]->editingFinished();
        }
        // The order in which findChildren returns the edits is not part of what is tested, so the
        // announcements are sorted before they are compared.
        std::sort(announced.begin(), announced.end());
        EXPECT_EQ(announced, (std::vector<std::string>{"Other/Inner/x", "Other/x", "Roi/x", "x"}));
        int value = 0;
        const Properties values = widget.values();
        EXPECT_TRUE(values.param("Roi/x", value));
        // Which of 10 to 13 went to this row depends on the search order. The stored value was 2,
        // so anything from 10 up proves that the edit reached the sub-record.
        EXPECT_GE(value, 10);
    }

    TEST(PropertiesWidgetTest, BoundsRefuseNumbersBeyondThemAndADirectoryRowBrowses)
    {
        Properties record;
        record.setParam("timeout", 2000);
        // Attributes are text even for numeric bounds, and both bounds are inclusive: 1 and 5000
        // are taken below, 0 and 5001 are not.
        record.setParamAttributes("timeout", Properties::Attributes{{"min", "1"}, {"max", "5000"}});
        record.setParam("path", std::string("/var/tmp/a"));
        record.setParamAttributes("path", Properties::Attributes{{"type", "OpenDirectory"}, {"label", "Folder"}});
        PropertiesWidget widget;
        widget.updateControls(record);
        std::vector<std::string> announced;
        widget.signalParameterChanged.connect([&announced](std::string key) { announced.push_back(key); });

        auto* timeout = widget.findChild<QLineEdit*>("timeout");
        ASSERT_NE(timeout, nullptr);
        struct Edit
        {
            const char* text;
            int stored;
            bool refused;
        };
        // A refused value is undone, and the line under the form names the setting and what it takes until a
        // value is taken.
        auto* refusal = widget.findChild<QLabel*>("refusal");
        ASSERT_NE(refusal, nullptr);
        // The edits build on each other, since a refused one falls back to the last value taken.
        // "0" and "-5" leave the initial 2000, "1" and then "250" are stored, the next four
        // refusals all return to 250, and "5000" is stored last.
        for (Edit e : {Edit{"0", 2000, true}, {"-5", 2000, true}, {"1", 1, false}, {"250", 250, false},
                       {"5001", 250, true}, {"2.5", 250, true}, {"nan", 250, true}, {"text", 250, true},
                       {"5000", 5000, false}})
        {
            timeout->setText(e.text);
            emit timeout->editingFinished();
            int value = 0;
            EXPECT_TRUE(widget.values().param("timeout", value));
            EXPECT_EQ(value, e.stored) << e.text;
            EXPECT_EQ(timeout->text(), QString::number(e.stored)) << "a refused value is undone";
            // isHidden is asked rather than isVisible because the panel itself is not shown here,
            // and a child of an unshown window is not visible whatever its own state.
            EXPECT_EQ(!refusal->isHidden(), e.refused) << e.text;
            if (e.refused)
            {
                EXPECT_EQ(refusal->text().toStdString(),
                          "\"timeout\" takes a whole number from 1 to 5000, not \"" + std::string(e.text) + "\"");
            }
        }
        // Nine edits give three announcements, for 1, 250 and 5000: a refused value is undone
        // without one.
        EXPECT_EQ(announced, (std::vector<std::string>{"timeout", "timeout", "timeout"}));

        announced.clear();
        auto* path = widget.findChild<QLineEdit*>("path");
        auto* browse = widget.findChild<QToolButton*>("pathBrowse");
        ASSERT_NE(path, nullptr);
        ASSERT_NE(browse, nullptr);
        // Dialog answers and records are kept outside the widget, so leftovers are dropped first.
        // With no answer queued, the first click below counts as cancelled.
        QtHelpers::resetDialogs();
        browse->click();  // cancelled: nothing changes
        QtHelpers::queueDialogAnswer("/tmp/chosen");
        browse->click();
        std::string value;
        EXPECT_TRUE(widget.values().param("path", value));
        EXPECT_EQ(value, "/tmp/chosen");
        EXPECT_EQ(announced, std::vector<std::string>{"path"});
        const auto records = QtHelpers::dialogRecords();
        // A cancelled dialog is recorded too, hence two records but only one announcement.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].kind, "directory");
        // The label attribute of the row becomes the caption of its dialog.
        EXPECT_EQ(records[1].caption, "Folder");
        QtHelpers::resetDialogs();
    }

    TEST(Vec3WidgetTest, ValueRoundTripsAnnouncesOnceAndSetsSilently)
    {
        Vec3Widget widget;
        int announced = 0;
        QObject::connect(&widget, &Vec3Widget::valueChanged, [&] { ++announced; });
        // Three components change in this one call, yet only one announcement may follow, so a
        // listener does not see a half-set vector.
        widget.setValue({250.0, -1.5, 1e5});
        EXPECT_EQ(widget.value(), Eigen::Vector3d(250.0, -1.5, 1e5)) << "unbounded";
        EXPECT_EQ(announced, 1);
        widget.setValue({250.0, -1.5, 1e5});
        EXPECT_EQ(announced, 1) << "no change, no announcement";
        // Changing a single component from outside, as a user would, must announce the whole
        // vector as well.
        widget.component(1)->setValue(2.0);
        EXPECT_EQ(announced, 2);
        QtHelpers::setSilent(&widget, Eigen::Vector3d(0, 0, 1));
        EXPECT_EQ(widget.value(), Eigen::Vector3d(0, 0, 1));
        EXPECT_EQ(announced, 2);
        // A silent set may block signals only while it runs. Were the block left on, later edits
        // by the user would go unannounced.
        EXPECT_FALSE(widget.signalsBlocked());
    }

    TEST(QtHelpersTest, SilentComboBoxAndDoubleSpinBox)
    {
        QComboBox box;
        // Adding items to an empty box makes the first one current. That happens before the
        // connection below, so it is not counted, and the silent set to index 1 is a real change.
        box.addItems({"a", "b"});
        QDoubleSpinBox spin;
        int announced = 0;
        QObject::connect(&box, QOverload<int>::of(&QComboBox::currentIndexChanged), [&] { ++announced; });
        QObject::connect(&spin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), [&] { ++announced; });
        QtHelpers::setSilent(&box, 1);
        QtHelpers::setSilent(&spin, 12.5);
        // A null widget is tolerated and ignored. The cast picks the overload, since a bare
        // nullptr has no widget type to choose by.
        QtHelpers::setSilent(static_cast<QComboBox*>(nullptr), 0);
        EXPECT_EQ(box.currentIndex(), 1);
        EXPECT_EQ(spin.value(), 12.5);
        EXPECT_EQ(announced, 0);
    }

    // Each call is recorded whether or not hooks are set, while a hook sees only the calls made
    // after it was installed. That is why the first showData is in the record but not in hooked.
    TEST(DisplayWidgetMultiTest, DataAndViewCallsAreRecordedInOrderAndGoThroughTheHooks)
    {
        DisplayWidgetMulti display;
        Data item("item");
        std::vector<std::string> hooked;
        display.showData(&item);  // no hooks yet: recorded only
        display.setDataHooks([&](Data* d) { hooked.push_back("show " + d->name()); },
                             [&](Data* d, int filter) { hooked.push_back("hide " + d->name() + " " + std::to_string(filter)); });
        display.hideData(&item, 0);
        display.showData(&item);
        display.showMPRViews(true);
        display.show3DView(false);
        display.show2DView(true);
        std::vector<std::string> calls;
        for (const DisplayWidgetMulti::Call& c : display.calls())
            calls.push_back(c.operation + ":" + std::to_string(c.argument));
        // The argument is recorded as a number: the filter for hideData, 1 or 0 for the view
        // switches, and 0 for showData, which has none.
        EXPECT_EQ(calls, (std::vector<std::string>{"showData:0", "hideData:0", "showData:0", "showMPRViews:1",
                                                   "show3DView:0", "show2DView:1"}));
        EXPECT_EQ(hooked, (std::vector<std::string>{"hide item 0", "show item"}));
        EXPECT_FALSE(display.is3DViewShown());
        display.clearCalls();
        EXPECT_TRUE(display.calls().empty());
    }

    TEST(MainWindowBaseTest, CloseAlgorithmFromTheControllersOwnSlotDestroysBothLater)
    {
        bool algorithmGone = false;
        bool panelGone = false;
        bool otherGone = false;
        MainWindowBase window;
        // The window takes ownership and hands back a plain pointer, which is valid only until the
        // window closes the algorithm.
        Algorithm* algorithm = window.addAlgorithm(std::make_unique<NoAlgorithm>(&algorithmGone));
        auto* panel = window.addController(std::make_unique<Panel>(algorithm, &panelGone));
        bool otherAlgorithmGone = false;
        Algorithm* other = window.addAlgorithm(std::make_unique<NoAlgorithm>(&otherAlgorithmGone));
        window.addController(std::make_unique<Panel>(other, &otherGone));

        panel->closeAlgorithm(false);
        // A repeated request before the event loop has run, like a double click, must not lead to
        // a second deletion.
        panel->closeAlgorithm(false);
        EXPECT_FALSE(panelGone) << "not under the caller";
        EXPECT_FALSE(algorithmGone);
        runEventsOnce();
        EXPECT_TRUE(panelGone);
        EXPECT_TRUE(algorithmGone);
        // The second pair shows that the deferred close removes only the algorithm it was asked
        // for and that algorithm's controller.
        EXPECT_FALSE(otherGone);
        EXPECT_FALSE(otherAlgorithmGone);
        EXPECT_EQ(window.algorithms().size(), 1u);
        EXPECT_EQ(window.controllers().size(), 1u);

        // A close still queued when the window goes does nothing.
        auto doomed = std::make_unique<MainWindowBase>();
        // The flag is already true from the first half, so it proves nothing here. What is tested
        // is that the loop can run once the window that queued the close has been destroyed.
        doomed->closeAlgorithm(doomed->addAlgorithm(std::make_unique<NoAlgorithm>(&algorithmGone)), true);
        doomed.reset();
        runEventsOnce();
    }

    namespace
    {
        class OnData : public Algorithm
        {
        public:
            // Unlike Watcher, this refuses an empty list, so an instance made through the factory
            // has at least one data object.
            static bool createCompatible(const DataList& data, Algorithm** out)
            {
                if (data.empty())
                    return false;
                if (out)
                    *out = new OnData();
                return true;
            }
            void compute() override {}
        };

        class OnDataFactory : public AlgorithmFactory
        {
        public:
            // The name given here is joined to the factory's own: "T" and "OnData" make the
            // "T.OnData" that instantiateAlgorithm is asked for.
            OnDataFactory() : AlgorithmFactory("T") { registerAlgorithm<OnData>("OnData", "On data", {}, std::nullopt); }
        };
    } // namespace

    TEST(MainWindowBaseTest, AlgorithmsOpenOnADataObjectInTheOrderAdded)
    {
        Item a("A");
        Item b("B");
        OnDataFactory factory;
        MainWindowBase window;
        bool gone = false;
        window.addAlgorithm(std::make_unique<NoAlgorithm>(&gone)); // created directly: open on nothing
        Algorithm* onBoth = window.addAlgorithm(factory.instantiateAlgorithm("T.OnData", DataList{&a, &b}));
        Algorithm* onB = window.addAlgorithm(factory.instantiateAlgorithm("T.OnData", DataList{&b}));
        ASSERT_NE(onBoth, nullptr);
        ASSERT_NE(onB, nullptr);
        EXPECT_EQ(window.algorithmsOpenOn(&a), (std::vector<Algorithm*>{onBoth}));
        // An algorithm counts as open on every item of its list, not just the first, so the one
        // built on A and B appears here too, ahead of the one added later.
        EXPECT_EQ(window.algorithmsOpenOn(&b), (std::vector<Algorithm*>{onBoth, onB}));
        // A null item matches nothing, not even the algorithm that has no data list.
        EXPECT_TRUE(window.algorithmsOpenOn(nullptr).empty());
    }

    // A task owns its indicator: the indicator disappears when the task ends, and moving the task
    // hands the indicator on.
    TEST(ProgressTest, BusyIndicatorsLiveAsLongAsTheirTasksAndATaskMayOutliveItsDisplay)
    {
        MainWindowBase window;
        Progress* progress = window.progress();
        ASSERT_NE(progress, nullptr);
        Progress::Task outer = progress->addBusyIndicator("outer");
        {
            Progress::Task inner = progress->addBusyIndicator("inner");
            EXPECT_EQ(progress->shownIndicators(), (std::vector<std::string>{"outer", "inner"}));
            Progress::Task moved = std::move(inner);
            // Still two: the move neither adds an indicator nor removes one. At the end of this
            // block only the task that now holds "inner" takes it down.
            EXPECT_EQ(progress->shownIndicators().size(), 2u);
        }
        EXPECT_EQ(progress->shownIndicators(), (std::vector<std::string>{"outer"}));
        // The history keeps indicators that have ended, so a test can check for a short one after
        // the fact.
        EXPECT_EQ(progress->indicatorHistory(), (std::vector<std::string>{"outer", "inner"}));
        // This destroys the display while the outer task is still active, so the local progress
        // pointer must not be used from here on.
        window.setProgress(nullptr);
        EXPECT_EQ(window.progress(), nullptr);
        outer.reset(); // its display is gone: nothing to remove, nothing touched
        EXPECT_FALSE(outer.active());
    }

    TEST(QtHelpersTest, SilentLineEditAndTheQueuedDirectoryAnswers)
    {
        QtHelpers::resetDialogs();
        QLineEdit edit;
        int changes = 0;
        QObject::connect(&edit, &QLineEdit::textChanged, [&] { ++changes; });
        QtHelpers::setSilent(&edit, QString("/tmp/a"));
        EXPECT_EQ(edit.text(), "/tmp/a");
        EXPECT_EQ(changes, 0);
        QtHelpers::queueDialogAnswer("/tmp/chosen");
        // One queued answer serves one dialog, so the same call right after it finds the queue
        // empty.
        EXPECT_EQ(QtHelpers::getExistingDirectory(nullptr, "Caption", "Title", "", nullptr, false), "/tmp/chosen");
        EXPECT_EQ(QtHelpers::getExistingDirectory(nullptr, "Caption", "Title"), "") << "nothing queued: cancelled";
        QtHelpers::resetDialogs();
    }

    // Deleting an item closes, before the item goes and without waiting for the event loop, the algorithms
    // created on a list holding it (controller first), except those that say they survive it.
    TEST(MainWindowBaseTest, DeletingDataClosesTheAlgorithmsBuiltOnIt)
    {
        AlgorithmFactory factory("T");
        factory.registerAlgorithm<Watcher>("Watcher", "Watcher", {}, std::nullopt);
        // The list is shared by the tests in this program, and items from an earlier test may have
        // left their lines in it.
        gone.clear();
        {
            MainWindowBase window;
            // The data model owns the items, so an item's line appears in gone when the model lets
            // go of it, not at the end of a local scope.
            Data* a = window.dataModel().add(std::make_unique<Item>("A"));
            Data* b = window.dataModel().add(std::make_unique<Item>("B"));
            Algorithm* onA = window.addAlgorithm(factory.instantiateAlgorithm("T.Watcher", {a}));
            window.addController(std::make_unique<WatcherPanel>(onA));
            // With B first, this watcher is labelled "algorithm on B" although it is built on A as
            // well. The cast holds because the factory registered only Watcher under this name.
            auto* survivor = static_cast<Watcher*>(window.addAlgorithm(factory.instantiateAlgorithm("T.Watcher", {b, a})));
            survivor->survives = true;
            window.addAlgorithm(factory.instantiateAlgorithm("T.Watcher", {b}));
            // Not created by a factory: no data list, so deletion never closes it.
            window.addAlgorithm(std::make_unique<Watcher>("nothing"));

            EXPECT_EQ(window.dataWidget().deleteData(DataList{a}), 1);
            EXPECT_EQ(gone, (std::vector<std::string>{"panel", "algorithm on A", "item A"}));
            // Left are the survivor, the watcher on B alone and the one without data.
            EXPECT_EQ(window.algorithms().size(), 3u);
            EXPECT_TRUE(window.controllers().empty());

            gone.clear();
            // The survivor is still tied to B after A has gone, so once it stops claiming to
            // survive, deleting B closes it. That accounts for two "algorithm on B" lines below.
            survivor->survives = false;
            EXPECT_EQ(window.dataWidget().deleteData(DataList{b}), 1);
            EXPECT_EQ(gone, (std::vector<std::string>{"algorithm on B", "algorithm on B", "item B"}));
            EXPECT_EQ(window.algorithms().size(), 1u);
            // Cleared inside the block, so that what is compared after it comes from the window's
            // own destruction alone.
            gone.clear();
        }
        EXPECT_EQ(gone, (std::vector<std::string>{"algorithm on nothing"}));
    }

    TEST(AlgorithmControllerTest, DefaultLocationsAndAnUnplacedClose)
    {
        bool gone = false;
        // The algorithm lives on the stack and no window owns it, so a close that deleted it would
        // be an error.
        NoAlgorithm algorithm(&gone);
        bool panelGone = false;
        Panel panel(&algorithm, &panelGone);
        EXPECT_EQ(panel.supportedLocations(), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(panel.preferredLocation(), 1);
        panel.updateWidget();
        panel.closeAlgorithm(true);  // not placed: nothing to ask
        // A close may be deferred, so the loop must run before the flag can show that nothing was
        // destroyed.
        runEventsOnce();
        EXPECT_FALSE(gone);
    }
    // A box that shows its setting scaled (per cent of a fraction, megabytes of bytes) is judged by the value the
    // setting would get: the typed number divided by the scale, with the line the declaration gives for that value;
    // a text that is no number reaches the declaration as typed; a whole-number box refuses a fraction even where
    // the setting would take the value; and naming the box again without a scale judges the typed value as it is.
    TEST(SettingBoxScale, AScaledBoxIsJudgedByTheValueItsSettingGets)
    {
        Properties schema;
        schema.setParam("memory", 0.5);
        ValueCheck::declareRange(schema, "memory", 0.0, 1.0);
        schema.setParam("bytes", uint64_t(0));
        ValueCheck::declareRange(schema, "bytes", 0.0, 274877906944.0);
        QDoubleSpinBox percent;
        QSpinBox megabytes;
        // The scale is box units per setting unit: 100 turns the fraction 0.5 into 50 per cent,
        // and a typed 50.25 is divided back to 0.5025.
        SettingBox::name(&percent, "memory", 100.0);
        // The same rule with a scale below one: a typed 5 divided by 1/1048576 gives 5242880
        // bytes. The limit of 274877906944 bytes is therefore 262144 in the box.
        SettingBox::name(&megabytes, "bytes", 1.0 / 1048576.0);
        // Another value at the key in the record given: the typed one is judged.
        Properties given;
        // 7 lies outside the range of memory but inside that of bytes. Judging the record instead
        // of the typed text would refuse a good "50.25" and accept a bad "262145".
        given.setParam("memory", std::string("7"));
        given.setParam("bytes", std::string("7"));
        struct Case
        {
            QObject* box;
            std::string typed;
            std::string declared; // what the setting would get
            bool taken;
        };
        const std::vector<Case> cases = {
            {&percent, "0", "0", true},
            {&percent, "100", "1", true},
            {&percent, "50.25", "0.5025", true},
            {&percent, "-1", "-0.01", false},
            {&percent, "100.5", "1.005", false},
            {&percent, "text", "text", false},
            {&percent, " 50", " 50", false},
            {&percent, "", "", false},
            {&percent, "nan", "nan", false},
            {&megabytes, "5", "5242880", true},
            {&megabytes, "262144", "274877906944", true},
            {&megabytes, "262145", "274878955520", false},
            {&megabytes, "-1", "-1048576", false},
            {&megabytes, "1.5", "1572864", false},
            {&megabytes, "5 ", "5 ", false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.box->metaObject()->className() + std::string(" \"") + c.typed + "\"");
            EXPECT_EQ(SettingBox::declaredValue(*c.box, c.typed), c.declared);
            const std::optional<std::string> refused = SettingBox::refusal(*c.box, c.typed, schema, given);
            EXPECT_EQ(!refused.has_value(), c.taken) << refused.value_or("taken");
            const std::string key = SettingBox::key(*c.box);
            // The same value is put to the declaration directly, without the box, to get the line
            // that the box's refusal has to match.
            const std::optional<std::string> set =
                ValueCheck::refusal(schema, key, Properties::Value(c.declared));
            if (refused && set)
            {
                EXPECT_EQ(*refused, *set) << "the line --set gives for the value the setting would get";
            }
            else if (refused)
            {
                // Here the declaration has no objection and only the box refuses. "1.5" megabytes
                // is such a case: 1572864 bytes is within the range, but a QSpinBox holds whole
                // numbers only.
                EXPECT_NE(refused->find("cannot show"), std::string::npos) << *refused;
            }
        }

        // Naming again replaces the earlier scale with 1. "0.5" is now the fraction itself, and
        // "50" is refused because it is above 1.0, not read as per cent.
        SettingBox::name(&percent, "memory");
        EXPECT_EQ(SettingBox::scale(percent), 1.0);
        EXPECT_EQ(SettingBox::declaredValue(percent, "0.5"), "0.5");
        EXPECT_FALSE(SettingBox::refusal(percent, "0.5", schema, given).has_value());
        EXPECT_TRUE(SettingBox::refusal(percent, "50", schema, given).has_value());
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    // Qt widgets need an existing QApplication, and the tests create theirs while running, so it
    // is made before RUN_ALL_TESTS and lives until main returns.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The result is non-zero when a test fails and becomes the exit code, which is how a test
    // runner learns of the failure.
    return RUN_ALL_TESTS();
}
