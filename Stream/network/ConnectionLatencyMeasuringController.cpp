/*
 * Connects a latency-test algorithm to its panel, with control running both ways. Button clicks
 * call the algorithm's start() and stop(), and an edited protocol is written back to it. In return
 * the algorithm's signals decide when the Start button can be pressed. init() makes all these
 * connections and the destructor drops them, so the handlers may use the buttons without checking
 * for null.
 */
#include "Stream/network/ConnectionLatencyMeasuringController.h"

#include "Stream/network/ConnectionLatencyMeasuringAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/core/String.h"
#include "Host/gui/widget/PropertiesWidget.h"

#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

namespace Veltrano::Network
{
    ConnectionLatencyMeasuringController::ConnectionLatencyMeasuringController(
        ConnectionLatencyMeasuringAlgorithm* algorithm)
        : DefaultAlgorithmController(algorithm, "", false, false), m_algorithm(algorithm)
    {
    }

    ConnectionLatencyMeasuringController::~ConnectionLatencyMeasuringController()
    {
        // Before the buttons go: no slot of this panel may run any more once this returns.
        disconnectAll();
    }

    void ConnectionLatencyMeasuringController::init()
    {
        // The start button doubles as the mark that set-up is done. A second pass would add
        // another pair of buttons and connect each handler again.
        if (m_startButton)
            return;
        DefaultAlgorithmController::init();

        propertiesWidget()->signalParameterChanged.connect(this,
                                                           [this](std::string name) { onParameterChanged(name); });

        m_startButton = new QPushButton(QStringLiteral("Start Test"), this);
        m_stopButton = new QPushButton(QStringLiteral("Stop Test"), this);
        // There is nothing to test until signalConnectionCreated arrives, so neither button can be
        // pressed before that.
        m_startButton->setEnabled(false);
        m_stopButton->setEnabled(false);
        panelLayout()->addWidget(m_startButton);
        panelLayout()->addWidget(m_stopButton);

        connect(m_startButton, &QPushButton::clicked, this, [this] {
            m_startButton->setEnabled(false);
            m_stopButton->setEnabled(true);
            m_algorithm->start();
        });
        connect(m_stopButton, &QPushButton::clicked, this, [this] {
            m_algorithm->stop();
            m_startButton->setEnabled(true);
        });

        // Emitted by compute, on the GUI thread.
        m_algorithm->signalConnectionCreated.connect(this, [this] {
            m_startButton->setEnabled(true);
            m_stopButton->setEnabled(false);
            hideComputeButton();
        });
        // Emitted on the connection's I/O thread: the button is touched only on its own thread.
        QPushButton* start = m_startButton;
        // AutoConnection compares threads at the call: from another thread setEnabled is queued to
        // the button's event loop, on the button's own thread it runs at once.
        m_algorithm->signalPeerStarted.connect(
            this, [start] { QMetaObject::invokeMethod(start, "setEnabled", Qt::AutoConnection, Q_ARG(bool, false)); });
        m_algorithm->signalPeerStopped.connect(
            this, [start] { QMetaObject::invokeMethod(start, "setEnabled", Qt::AutoConnection, Q_ARG(bool, true)); });
    }

    void ConnectionLatencyMeasuringController::onParameterChanged(const std::string& name)
    {
        // The widget reports other parameters here too; only the protocol, matched without regard
        // to case, needs the handling below.
        if (String::toLowerCopy(name) != String::toLowerCopy(m_algorithm->p_connectionProtocol.name()))
            return;
        const Properties values = propertiesWidget()->values();
        std::string protocol;
        // The comparison with the current value also ends any loop: should the refresh below
        // report the same protocol again, nothing more is done.
        if (!values.param(m_algorithm->p_connectionProtocol.name(), protocol) ||
            protocol == m_algorithm->p_connectionProtocol.value())
            return;
        // The algorithm reloads the protocol's default settings, which the widget then shows.
        m_algorithm->p_connectionProtocol.setValue(protocol);
        updatePropertiesWidget();
    }
}
