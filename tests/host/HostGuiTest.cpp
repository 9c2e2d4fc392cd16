// The generic parameter panel's change announcements, the main window's closing of an algorithm from a
// slot of its own controller, and its closing of the algorithms built on data the user deletes.
#include "Host/algorithm/Algorithm.h"
#include "Host/algorithm/AlgorithmFactory.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/widget/DataWidget.h"
#include "Host/config/Properties.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/widget/PropertiesWidget.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    namespace
    {
        class NoAlgorithm : public Algorithm
        {
        public:
            explicit NoAlgorithm(bool* destroyed) : m_destroyed(destroyed) {}
            ~NoAlgorithm() override { *m_destroyed = true; }
            void compute() override {}
            bool* m_destroyed;
        };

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

        class Watcher : public Algorithm
        {
        public:
            static bool createCompatible(const DataList& data, Algorithm** out)
            {
                if (out)
                    *out = new Watcher(data.empty() || !data[0] ? "?" : data[0]->name());
                return true;
            }
            explicit Watcher(std::string on) : m_on(std::move(on)) {}
            ~Watcher() override { gone.push_back("algorithm on " + m_on); }
            void compute() override {}
            bool survivesDataDeletion(const Data*) override { return survives; }
            bool survives = false;
            std::string m_on;
        };

        class WatcherPanel : public AlgorithmController
        {
        public:
            explicit WatcherPanel(Algorithm* a) : AlgorithmController(a) {}
            ~WatcherPanel() override { gone.push_back("panel"); }
            void init() override {}
        };

        class Item : public Data
        {
        public:
            explicit Item(const std::string& name) : Data(name) {}
            ~Item() override { gone.push_back("item " + name()); }
        };

        void runEventsOnce()
        {
            QEventLoop loop;
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
            loop.exec();
        }
    } // namespace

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

        const QList<QLineEdit*> edits = widget.findChildren<QLineEdit*>("x");
        ASSERT_EQ(edits.size(), 4);
        for (int i = 0; i < edits.size(); ++i)
        {
            edits[i]->setText(QString::number(10 + i));
            emit edits[i]->editingFinished();
        }
        std::sort(announced.begin(), announced.end());
        EXPECT_EQ(announced, (std::vector<std::string>{"Other/Inner/x", "Other/x", "Roi/x", "x"}));
        int value = 0;
        const Properties values = widget.values();
        EXPECT_TRUE(values.param("Roi/x", value));
        EXPECT_GE(value, 10);
    }

    TEST(PropertiesWidgetTest, MinimumRefusesSmallerNumbersAndADirectoryRowBrowses)
    {
        Properties record;
        record.setParam("timeout", 2000);
        record.setParamAttributes("timeout", Properties::Attributes{{"min", "1"}});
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
        };
        for (Edit e : {Edit{"0", 2000}, {"-5", 2000}, {"1", 1}, {"250", 250}})
        {
            timeout->setText(e.text);
            emit timeout->editingFinished();
            int value = 0;
            EXPECT_TRUE(widget.values().param("timeout", value));
            EXPECT_EQ(value, e.stored) << e.text;
            EXPECT_EQ(timeout->text(), QString::number(e.stored)) << "a refused value is undone";
        }
        EXPECT_EQ(announced, (std::vector<std::string>{"timeout", "timeout"}));

        announced.clear();
        auto* path = widget.findChild<QLineEdit*>("path");
        auto* browse = widget.findChild<QToolButton*>("pathBrowse");
        ASSERT_NE(path, nullptr);
        ASSERT_NE(browse, nullptr);
        QtHelpers::resetDialogs();
        browse->click();  // cancelled: nothing changes
        QtHelpers::queueDialogAnswer("/tmp/chosen");
        browse->click();
        std::string value;
        EXPECT_TRUE(widget.values().param("path", value));
        EXPECT_EQ(value, "/tmp/chosen");
        EXPECT_EQ(announced, std::vector<std::string>{"path"});
        const auto records = QtHelpers::dialogRecords();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].kind, "directory");
        EXPECT_EQ(records[1].caption, "Folder");
        QtHelpers::resetDialogs();
    }

    TEST(MainWindowBaseTest, CloseAlgorithmFromTheControllersOwnSlotDestroysBothLater)
    {
        bool algorithmGone = false;
        bool panelGone = false;
        bool otherGone = false;
        MainWindowBase window;
        Algorithm* algorithm = window.addAlgorithm(std::make_unique<NoAlgorithm>(&algorithmGone));
        auto* panel = window.addController(std::make_unique<Panel>(algorithm, &panelGone));
        bool otherAlgorithmGone = false;
        Algorithm* other = window.addAlgorithm(std::make_unique<NoAlgorithm>(&otherAlgorithmGone));
        window.addController(std::make_unique<Panel>(other, &otherGone));

        panel->closeAlgorithm(false);
        panel->closeAlgorithm(false);
        EXPECT_FALSE(panelGone) << "not under the caller";
        EXPECT_FALSE(algorithmGone);
        runEventsOnce();
        EXPECT_TRUE(panelGone);
        EXPECT_TRUE(algorithmGone);
        EXPECT_FALSE(otherGone);
        EXPECT_FALSE(otherAlgorithmGone);
        EXPECT_EQ(window.algorithms().size(), 1u);
        EXPECT_EQ(window.controllers().size(), 1u);

        // A close still queued when the window goes does nothing.
        auto doomed = std::make_unique<MainWindowBase>();
        doomed->closeAlgorithm(doomed->addAlgorithm(std::make_unique<NoAlgorithm>(&algorithmGone)), true);
        doomed.reset();
        runEventsOnce();
    }

    // Deleting an item closes, before the item goes and without waiting for the event loop, the algorithms
    // created on a list holding it (controller first), except those that say they survive it.
    TEST(MainWindowBaseTest, DeletingDataClosesTheAlgorithmsBuiltOnIt)
    {
        AlgorithmFactory factory("T");
        factory.registerAlgorithm<Watcher>("Watcher", "Watcher", {}, std::nullopt);
        gone.clear();
        {
            MainWindowBase window;
            Data* a = window.dataModel().add(std::make_unique<Item>("A"));
            Data* b = window.dataModel().add(std::make_unique<Item>("B"));
            Algorithm* onA = window.addAlgorithm(factory.instantiateAlgorithm("T.Watcher", {a}));
            window.addController(std::make_unique<WatcherPanel>(onA));
            auto* survivor = static_cast<Watcher*>(window.addAlgorithm(factory.instantiateAlgorithm("T.Watcher", {b, a})));
            survivor->survives = true;
            window.addAlgorithm(factory.instantiateAlgorithm("T.Watcher", {b}));
            // Not created by a factory: no data list, so deletion never closes it.
            window.addAlgorithm(std::make_unique<Watcher>("nothing"));

            EXPECT_EQ(window.dataWidget().deleteData(DataList{a}), 1);
            EXPECT_EQ(gone, (std::vector<std::string>{"panel", "algorithm on A", "item A"}));
            EXPECT_EQ(window.algorithms().size(), 3u);
            EXPECT_TRUE(window.controllers().empty());

            gone.clear();
            survivor->survives = false;
            EXPECT_EQ(window.dataWidget().deleteData(DataList{b}), 1);
            EXPECT_EQ(gone, (std::vector<std::string>{"algorithm on B", "algorithm on B", "item B"}));
            EXPECT_EQ(window.algorithms().size(), 1u);
            gone.clear();
        }
        EXPECT_EQ(gone, (std::vector<std::string>{"algorithm on nothing"}));
    }

    TEST(AlgorithmControllerTest, DefaultLocationsAndAnUnplacedClose)
    {
        bool gone = false;
        NoAlgorithm algorithm(&gone);
        bool panelGone = false;
        Panel panel(&algorithm, &panelGone);
        EXPECT_EQ(panel.supportedLocations(), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(panel.preferredLocation(), 1);
        panel.updateWidget();
        panel.closeAlgorithm(true);  // not placed: nothing to ask
        runEventsOnce();
        EXPECT_FALSE(gone);
    }
} // namespace Veltrano

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
