// The panel of the connection latency test: the generic algorithm panel (connection type and settings,
// Compute) plus "Start Test" and "Stop Test". Compute makes the connection and then hides itself; the Start
// button stays disabled while the peer runs a test of its own. GUI thread only; the algorithm's signals from
// the connection's I/O thread reach the buttons through queued invocations. The algorithm must outlive the
// panel.
#pragma once

#include "Host/gui/controller/DefaultAlgorithmController.h"

class QPushButton;

namespace Veltrano::Network
{
    class ConnectionLatencyMeasuringAlgorithm;

    class ConnectionLatencyMeasuringController : public DefaultAlgorithmController
    {
    public:
        explicit ConnectionLatencyMeasuringController(ConnectionLatencyMeasuringAlgorithm* algorithm);
        ~ConnectionLatencyMeasuringController() override;

        void init() override;

        // Null before init().
        QPushButton* startButton() const { return m_startButton; }
        QPushButton* stopButton() const { return m_stopButton; }

    private:
        void onParameterChanged(const std::string& name);

        ConnectionLatencyMeasuringAlgorithm* m_algorithm;
        QPushButton* m_startButton = nullptr;  // owned by the widget tree
        QPushButton* m_stopButton = nullptr;   // owned by the widget tree
    };
}
