// RemoteVideoStreamController: the panel that connects a remote video stream to a live streaming server and
// disconnects it again: host, the two ports, the hardware-decoding wish, one Start/Stop button, and the
// received byte and frame rates refreshed every second. GUI thread only; connecting and closing block it.
#pragma once

#include "Host/gui/controller/DataController.h"

#include <cstdint>
#include <memory>

class QTimer;

namespace Ui
{
    class RemoteVideoStreamController;
}

namespace Veltrano
{
    class RemoteVideoStream;

    class RemoteVideoStreamController : public DataController
    {
        Q_OBJECT

    public:
        explicit RemoteVideoStreamController(RemoteVideoStream* stream);
        ~RemoteVideoStreamController() override;

        // Exactly one item, which is a remote video stream.
        static bool createCompatible(const DataList& data, DataController** out = nullptr);

        // Connects the hardware-decoding box, then checks it: hardware decoding is the panel's default.
        void init() override;
        // The first remote video stream of the selection becomes the controlled one.
        void onSelectedDataChanged(const DataList& selection) override;

        RemoteVideoStream* stream() const { return m_stream; }

        // The texts the statistics labels show for a rate.
        static QString fpsText(double fps);
        static QString bytesText(uint64_t bytesPerSecond);

    public slots:
        void onStartStop();
        void checkConnection();
        // Closes the stream; hides QObject::disconnect, which this class calls with its prefix.
        void disconnect();
        void updateStats();

    private:
        void setDisabledForms(bool disabled);
        void updateUI();
        void onHardwareAccelerationToggled(bool checked);

        RemoteVideoStream* m_stream;
        std::unique_ptr<Ui::RemoteVideoStreamController> m_ui;
        QTimer* m_statsTimer = nullptr;  // a child of the panel
    };
} // namespace Veltrano
