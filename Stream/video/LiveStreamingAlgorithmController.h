// LiveStreamingAlgorithmController: the panel of a live streaming server: the two ports, the host address to
// serve on (the machine's IPv4 addresses), the encoder preset and the encoder, and one button that starts and
// stops both servers. GUI thread only; the algorithm outlives the panel (the host destroys the panel first).
#pragma once

#include "Host/gui/controller/AlgorithmController.h"
#include "Stream/video/VideoEncoder.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace Ui
{
    class LiveStreamingAlgorithmController;
}

namespace Veltrano
{
    class LiveStreamingAlgorithm;

    class LiveStreamingAlgorithmController : public QWidget, public AlgorithmController
    {
        Q_OBJECT

    public:
        explicit LiveStreamingAlgorithmController(LiveStreamingAlgorithm* algorithm);
        // Stops streaming and both servers: nothing serves once the panel is gone.
        ~LiveStreamingAlgorithmController() override;

        // Fills the choosers from the machine and the algorithm, then connects the form.
        void init() override;

    public slots:
        void onStartStop();
        void onPresetChanged(int index);
        void onHostChanged(const QString& host);
        void onEncoderIdChanged(int index);

    private:
        std::unique_ptr<Ui::LiveStreamingAlgorithmController> m_ui;
        LiveStreamingAlgorithm* m_algorithm;
        std::vector<VideoEncoder::Codec> m_codecIds;
    };
} // namespace Veltrano
