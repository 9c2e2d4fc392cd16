// FakeTrackingStreamController: the panel of a simulated tracking stream: start/stop, the frame rate, adding
// devices of the three kinds, removing the selected one, the instrument table and the editor of the selected
// instrument's device, whose every edit goes into the running stream. With the add-default-device flag, a stream
// without instruments gets one oscillating device when the panel opens. Before init() the panel holds its frequency
// box and (with the flag) the editor of that device, hidden, so that the job language can judge a value typed into
// them before anything runs.
// GUI thread; the stream's state and parameter notifications may come from other threads and are queued here
// (with the controller as context). Every handler that touches the stream first checks the base's stream
// pointer, which the base clears when the host removes the stream.
#pragma once

#include "Stream/gui/StreamControllerBase.h"
#include "Stream/sources/FakeStreamIoAlgorithms.h"

#include <QString>

#include <string>

class QDoubleSpinBox;
class QGroupBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace Veltrano
{
    class DeviceWidget;
    class FakeTrackingStream;
    class TrackingInstrumentTable;

    class FakeTrackingStreamController : public StreamControllerBase
    {
        Q_OBJECT

    public:
        FakeTrackingStreamController(CreateStreamIoAlgorithm<FakeTrackingStream, true, true>* algorithm,
                                     bool addDefaultDevice);
        // Ends the stream connections before the base lets the stream go.
        ~FakeTrackingStreamController() override;

        // The base's init; then, for a FakeTrackingStream, builds the panel (logged and left empty otherwise).
        void init() override;

        // Shows the editor of the instrument's device (none for an empty id or an unknown kind).
        void onSelectedInstrumentChanged(const std::string& id);
        // A new editor of a device of that kind ("OscillatingDevice", "SweepDevice", "ConstantDevice") of the
        // stream (null: not bound yet); null for another kind.
        DeviceWidget* makeDeviceWidget(const std::string& kind, FakeTrackingStream* stream);
        // Asks the table to select the instrument whose id comes last in text order.
        void selectLastInstrument();

        FakeTrackingStream* fakeStream() const;
        TrackingInstrumentTable* instrumentTable() const { return m_instrumentTable; }
        DeviceWidget* deviceWidget() const { return m_deviceWidget; }
        QDoubleSpinBox* frequencyBox() const { return m_frequencyBox; }

    public slots:
        void setupGUI();
        // The Start button reads "Stop" while the stream runs.
        void updateGUI();
        // Writes the editor's whole record into that instrument's device.
        void onDeviceChanged(const QString& id);
        void onInitClicked();
        void onStartClicked();
        void onRemoveClicked();

    protected:
        // The instrument table reads the stream until it goes: it (and the editor) go first.
        void onStreamRemoved() override;

    private:
        // The stream's "fps" into the frequency box, silently; queued to the GUI thread from any other.
        void showFrequency();

        FakeTrackingStream* m_stream = nullptr;
        QGroupBox* m_generalGroupBox = nullptr;
        QPushButton* m_initButton = nullptr;
        QPushButton* m_startButton = nullptr;
        TrackingInstrumentTable* m_instrumentTable = nullptr;
        QToolButton* m_addButton = nullptr;
        QPushButton* m_removeButton = nullptr;
        QVBoxLayout* m_deviceLayout = nullptr;
        DeviceWidget* m_deviceWidget = nullptr;
        bool m_addDefaultDevice = false;
        QDoubleSpinBox* m_frequencyBox = nullptr;
    };
}
