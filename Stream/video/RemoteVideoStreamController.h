// RemoteVideoStreamController: the panel that connects a remote video stream to a live streaming server and
// disconnects it again: host, the two ports, the hardware-decoding wish, one Start/Stop button, and the
// received byte rate, the decoded frame rate and the packets dropped by a decoder that fell behind, refreshed
// every second, and a status line: why the link is not up (the stream's linkProblem), or that it is. GUI thread
// only. Connecting and closing run on a thread of their own, so that a host that does not answer, or a server
// that stalls a close, leaves the window responsive.
#pragma once

#include "Host/gui/controller/DataController.h"

#include <cstdint>
#include <memory>
#include <thread>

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
        static QString droppedText(uint64_t droppedPackets);

    public slots:
        void onStartStop();
        void checkConnection();
        // Closes the stream on a thread of its own; hides QObject::disconnect, which this class calls with its
        // prefix.
        void disconnect();
        void updateStats();

    private:
        void setDisabledForms(bool disabled);
        // Back on the GUI thread once the connection attempt has ended.
        void onConnectionAttemptEnded(bool connected);
        // Back on the GUI thread once the close has ended.
        void onCloseEnded();
        // Joins the attempt or close whose end was posted back.
        void joinWorker();
        void showStatus(const QString& text);
        void updateUI();
        void onHardwareAccelerationToggled(bool checked);

        RemoteVideoStream* m_stream;
        std::unique_ptr<Ui::RemoteVideoStreamController> m_ui;
        QTimer* m_statsTimer = nullptr;  // a child of the panel
        // Joinable while a connection attempt or a close runs; joined when it has ended.
        std::thread m_connectThread;
    };
} // namespace Veltrano
