// FakeImageStreamController: the panel of a simulated image stream: its shape (size, channels, images per
// frame, pixel type), the representation of the emitted images, the rate, the fake ECG, and start/stop. It
// binds to the FakeImageStream its algorithm created (StreamControllerBase::init). When the stream turns from
// 2D to volume or back, the stream is shown again in the host's display after its next frame, in the views
// that fit the new shape.
// The rate box follows the stream's rate also when it is set elsewhere (or set back by the stream).
// GUI thread; the stream's state, parameter, kind and frame notifications arrive on other threads and only queue
// work here (with the controller as context, so nothing queued runs after it is gone).
#pragma once

#include "Host/data/Data.h"
#include "Stream/gui/StreamControllerBase.h"
#include "Stream/sources/FakeStreamIoAlgorithms.h"

#include <atomic>
#include <memory>

class Ui_FakeImageStreamController;

namespace Veltrano
{
    class FakeImageStream;
    class StreamData;

    class FakeImageStreamController : public StreamControllerBase
    {
        Q_OBJECT

    public:
        explicit FakeImageStreamController(CreateStreamIoAlgorithm<FakeImageStream, true, true>* algorithm);
        // Ends the connections to the stream before the base lets the stream go.
        ~FakeImageStreamController() override;

        // The base's init, then binds the stream when it is a FakeImageStream (logged otherwise).
        void init() override;

        FakeImageStream* fakeStream() const;
        Ui_FakeImageStreamController* ui() const { return m_ui.get(); }

    public slots:
        // Refreshes every control from the stream without writing anything back; disables the panel without
        // a stream.
        void updateGUI();
        void onStartStop();
        // Applies the shape of the spin boxes and the pixel type, then the image count.
        void onDescriptorApply(bool);
        void onImageTypeChanged(int index);
        void onFramerateChanged(double);
        void onAddVitalsToggled(bool checked);

    private:
        // Stream's worker thread: takes a kind change noted since the last frame and queues the redisplay.
        void onStreamData(const std::shared_ptr<const StreamData>& frame);
        // GUI thread: shows the stream again in the views that fit the kind.
        void redisplay(Data::Kind kind);

        FakeImageStream* m_stream = nullptr;
        std::unique_ptr<Ui_FakeImageStreamController> m_ui;
        // The kind announced last and not yet redisplayed; -1 when none. Written by the kind signal (any
        // thread), taken by the frame slot (worker).
        std::atomic<int> m_pendingKind{-1};
    };
}
