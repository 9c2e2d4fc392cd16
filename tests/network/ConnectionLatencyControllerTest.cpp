// The latency test's panel, offscreen: the buttons' states through Compute, Start and Stop, the peer's
// start and stop arriving on another thread, the connection type changed in the properties widget, edited
// settings applied by Compute, and the panel going away while a peer's announcement is still queued.
#include "Stream/network/ConnectionLatencyMeasuringController.h"

#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"
#include "Stream/network/TCPSocketClient.h"

#include "FreePort.h"
#include "LatencyTestSupport.h"

#include "Host/core/LogCapture.h"
#include "Host/gui/widget/PropertiesWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QtTest>

#include <thread>

using namespace Veltrano;
using namespace Veltrano::Testing;
using Network::ConnectionLatencyMeasuringAlgorithm;
using Network::ConnectionLatencyMeasuringController;

namespace
{
    // Processes GUI events until the condition holds, at most 10 s. QTRY_VERIFY_WITH_TIMEOUT reports a time-out
    // to QtTest's own log and returns, so the condition is answered to GoogleTest afterwards.
    template <typename Condition>
    bool guiEventually(Condition condition)
    {
        // The macro ends with a bare return when time runs out, which only a function returning
        // void can hold, so the wait sits in a lambda of its own.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(condition(), 10000); }();
        // The condition runs on each poll and once more here, so it must be safe to repeat and
        // must not change what it looks at.
        return condition();
    }

    class ConnectionLatencyControllerTest : public ::testing::Test
    {
    protected:
        // Runs once before the first fixture is built, so the entries it registers are in place
        // when a panel is constructed.
        static void SetUpTestSuite() { registerTestProtocols(); }

        ConnectionLatencyControllerTest() : m_controller(std::make_unique<ConnectionLatencyMeasuringController>(&m_algorithm))
        {
            m_controller->init();
        }

        // Selects a connection type in the panel as a user would.
        void chooseProtocol(const std::string& name)
        {
            // A failed ASSERT in these helpers leaves only the helper, not the test that called
            // it: the failure is recorded and the test's next step still runs.
            auto* combo = m_controller->findChild<QComboBox*>("connectionProtocol");
            ASSERT_NE(combo, nullptr);
            // The search goes by the item's data, not its visible text, and gives -1 when no entry
            // matches.
            const int index = combo->findData(QString::fromStdString(name));
            ASSERT_GE(index, 0) << name;
            combo->setCurrentIndex(index);
        }

        // Types a value into a setting's field and leaves it.
        void edit(const std::string& key, const std::string& text)
        {
            auto* field = m_controller->findChild<QLineEdit*>(QString::fromStdString(key));
            ASSERT_NE(field, nullptr) << key;
            field->setText(QString::fromStdString(text));
            // QLineEdit emits this signal on Return or on losing focus, not from setText, so it is
            // raised by hand to make the panel take the text over.
            emit field->editingFinished();
        }

        // Compute over a fresh stub connection.
        StubConnection* computeOverStub()
        {
            chooseProtocol("Loopback Stub");
            m_controller->computeButton()->click();
            EXPECT_EQ(m_algorithm.status(), 0);
            return lastStub();
        }

        // Declared first, so it is already capturing while the algorithm and the panel are built
        // and still is while they are destroyed. Level 2 is needed because the tests count records
        // of that level.
        LogCapture m_log{2};
        ConnectionLatencyMeasuringAlgorithm m_algorithm;
        // Holds a plain pointer to m_algorithm, so it must stay declared after it: members are
        // destroyed in reverse order and the panel goes first. The unique_ptr also lets a test
        // drop the panel early.
        std::unique_ptr<ConnectionLatencyMeasuringController> m_controller;
    };

    TEST_F(ConnectionLatencyControllerTest, ComputeEnablesStartAndHidesItself)
    {
        EXPECT_EQ(m_controller->title(), "");
        EXPECT_FALSE(m_controller->firstFlag());
        EXPECT_FALSE(m_controller->secondFlag());
        ASSERT_NE(m_controller->startButton(), nullptr);
        EXPECT_EQ(m_controller->startButton()->text(), "Start Test");
        EXPECT_EQ(m_controller->stopButton()->text(), "Stop Test");
        EXPECT_FALSE(m_controller->startButton()->isEnabled());
        EXPECT_FALSE(m_controller->stopButton()->isEnabled());
        // The panel is never shown here, so isVisible() would be false in any case; isHidden()
        // tells whether the button itself was hidden.
        EXPECT_FALSE(m_controller->computeButton()->isHidden());

        ASSERT_NE(computeOverStub(), nullptr);
        EXPECT_TRUE(m_controller->startButton()->isEnabled());
        EXPECT_FALSE(m_controller->stopButton()->isEnabled());
        EXPECT_TRUE(m_controller->computeButton()->isHidden());
    }

    TEST_F(ConnectionLatencyControllerTest, StartAndStopClicksRunTheTest)
    {
        StubConnection* stub = computeOverStub();
        ASSERT_NE(stub, nullptr);
        // One hour (3600 * 1000 = 3600000 ms), so that timed messages do not keep arriving at the
        // stub while the clicks are checked.
        m_algorithm.p_timeBetweenMessagesMs.setValue(3600 * 1000);
        m_controller->startButton()->click();
        EXPECT_FALSE(m_controller->startButton()->isEnabled());
        EXPECT_TRUE(m_controller->stopButton()->isEnabled());
        EXPECT_EQ(stub->count("START"), 1u);

        m_controller->stopButton()->click();
        EXPECT_TRUE(m_controller->startButton()->isEnabled());
        // Looks at the last text sent, so a message going out after STOP would fail here as well.
        EXPECT_EQ(stub->sent().back(), "STOP");
    }

    TEST_F(ConnectionLatencyControllerTest, PeerStartAndStopOnAnIoThreadReachTheStartButton)
    {
        StubConnection* stub = computeOverStub();
        ASSERT_NE(stub, nullptr);
        ASSERT_TRUE(m_controller->startButton()->isEnabled());
        // The join means the delivery is over before the wait begins; the button's change may
        // still need the GUI thread's event loop, which guiEventually runs.
        std::thread([stub] { stub->deliver("START"); }).join();
        EXPECT_TRUE(guiEventually([&] { return !m_controller->startButton()->isEnabled(); }));
        std::thread([stub] { stub->deliver("STOP"); }).join();
        EXPECT_TRUE(guiEventually([&] { return m_controller->startButton()->isEnabled(); }));
    }

    TEST_F(ConnectionLatencyControllerTest, ChangingTheConnectionTypeShowsItsSettings)
    {
        EXPECT_NE(m_controller->findChild<QLineEdit*>("connectionTimeout"), nullptr);
        chooseProtocol("TCP Socket Server");
        EXPECT_EQ(m_algorithm.p_connectionProtocol.value(), "TCP Socket Server");
        EXPECT_EQ(m_log.count(2, "", "connection type changed"), 1);
        // findChild also finds hidden widgets, so null means the old field has left the panel's
        // tree.
        EXPECT_EQ(m_controller->findChild<QLineEdit*>("connectionTimeout"), nullptr);
        auto* group = m_controller->findChild<QGroupBox*>("Connection Properties");
        ASSERT_NE(group, nullptr);
        EXPECT_NE(group->findChild<QLineEdit*>("threads"), nullptr);
        EXPECT_NE(group->findChild<QLineEdit*>("hostPort"), nullptr);
        const Properties shown = m_controller->propertiesWidget()->values();
        EXPECT_EQ(shown.subProperties("Connection Properties")->params(),
                  (std::vector<std::string>{"host", "hostPort", "threads"}));
    }

    TEST_F(ConnectionLatencyControllerTest, ComputeUsesTheSettingsEditedInThePanel)
    {
        chooseProtocol("TCP Socket Server");
        const uint16_t port = freePort();
        edit("host", "127.0.0.1");
        edit("hostPort", std::to_string(port));
        // Text that is no number is undone rather than applied.
        edit("threads", "many");
        // Back to 1, the default this protocol declares for its threads.
        EXPECT_EQ(m_controller->findChild<QLineEdit*>("threads")->text(), "1");
        m_controller->computeButton()->click();
        EXPECT_EQ(m_algorithm.status(), 0);
        // The default hostPort is 0, so a client gets through on this port only if the typed value
        // reached the server.
        Network::TCPSocketClient<std::string> probe("127.0.0.1", port);
        EXPECT_TRUE(probe.connect(5000));
    }

    TEST_F(ConnectionLatencyControllerTest, PanelDestroyedWhileAPeerAnnouncementIsQueued)
    {
        StubConnection* stub = computeOverStub();
        ASSERT_NE(stub, nullptr);
        std::thread([stub] { stub->deliver("START"); }).join();
        // No events have been processed since the delivery, so whatever it queued for the panel is
        // still pending when the panel is destroyed. The algorithm lives on, and the STOP below
        // reaches it with no panel left.
        m_controller.reset();
        QCoreApplication::processEvents();
        std::thread([stub] { stub->deliver("STOP"); }).join();
        QCoreApplication::processEvents();
        // Shows that the algorithm did handle the START, so the test cannot pass merely because
        // nothing was announced.
        EXPECT_EQ(m_log.count(2, "ConnectionLatencyTestAlgorithm", "Receiver: START received"), 1);
    }
}

int main(int argc, char** argv)
{
    // Must exist before the first widget, and the fixtures create theirs inside RUN_ALL_TESTS.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
