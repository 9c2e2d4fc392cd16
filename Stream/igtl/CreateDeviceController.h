// The form through which a user creates an OpenIGTLink device with a device creation algorithm: device kind,
// message type and device name choosers and a Compute button. It hands the algorithm's output to the data model
// and, for an out-stream fed by a selected stream, hands the main window a computed StreamForwarder from that
// stream. While a created data device waits for received data the form is hidden, and it finishes once the
// algorithm reports its output. GUI thread only.
#pragma once

#include "Host/gui/controller/AlgorithmController.h"

#include <QWidget>

#include <memory>

namespace Ui
{
    class IgtlCreateDeviceController;
}

namespace Veltrano
{
    class Data;
    class SignalConnection;
    class StreamForwarder;
}

namespace Veltrano::IGTL
{
    class CreateDeviceAlgorithm;

    class CreateDeviceController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit CreateDeviceController(CreateDeviceAlgorithm* algorithm);
        ~CreateDeviceController() override;

        // Fills the choosers; hides the form while the algorithm waits for data; follows its output-ready signal.
        void init() override;
        void initGui();
        void reloadAvailableTypes() const;
        void reloadAvailableDeviceNames() const;
        // Writes the choosers into the algorithm and computes it.
        void executeAlgorithm() const;
        // Takes the algorithm's output and finishes: data model, forwarder, removal of the algorithm.
        void addDataToDataModel();
        void onCompute();

        // A computed forwarder from `source` to `target` from the first algorithm factory that makes one; null
        // when none does (either is not a stream of the right side).
        static std::unique_ptr<StreamForwarder> getStreamForwarder(Data* source, Data* target);

    public slots:
        void updateData();

    private:
        std::unique_ptr<Ui::IgtlCreateDeviceController> m_ui;
        CreateDeviceAlgorithm* m_algorithm;
        std::shared_ptr<SignalConnection> m_outputReadyConnection;
        // Set once the main window was asked to remove the algorithm: nothing is done afterwards.
        bool m_finished = false;
    };
}
