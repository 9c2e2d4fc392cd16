// StreamVitalsDataController: draws the vital-sign signal carried by the frames of an image stream as an
// overlay in the first 2D and the first 3D view, keeping the last 5 seconds. It follows the stream it was made
// for, then the first image stream among the visible data. Frames arrive on the producing thread; the
// gathered samples and their hand-over to the overlay are guarded by the controller's mutex.
#pragma once

#include "Host/gui/controller/DataController.h"
#include "Host/signal/SignalReceiver.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Veltrano
{
    class GlVitalsOverlay;
    class ImageStream;
    class StreamData;
    class VitalsDataComponent;

    class StreamVitalsDataController : public DataController, public SignalReceiver
    {
    public:
        explicit StreamVitalsDataController(ImageStream& stream);
        // Ends the stream connection first, then takes the overlays out of the views.
        ~StreamVitalsDataController() override;

        // Exactly one item, which is an image stream.
        static bool createCompatible(const DataList& data, DataController** out = nullptr);

        std::string title() const override;
        std::vector<int> supportedLocations() const override;
        void init() override;
        void onVisibleDataChanged(const DataList& visible) override;

        // Producing thread.
        void onStreamData(std::shared_ptr<const StreamData> frame);

        GlVitalsOverlay& overlay() const { return *m_overlay; }
        ImageStream* stream() const { return m_stream; }
        // A copy of the gathered samples; null before the first vitals frame.
        std::unique_ptr<VitalsDataComponent> accumulated() const;

        // The offset, in microseconds, that moves a sample from the device's clock to the arrival clock:
        // signed, so that a device clock ahead of the arrival gives a negative shift.
        static int64_t offsetMicroseconds(uint64_t arrivalMs, uint64_t deviceMs);

    private:
        void connectStream();

        ImageStream* m_stream;
        std::unique_ptr<GlVitalsOverlay> m_overlay;
        std::unique_ptr<VitalsDataComponent> m_accumulated;
        double m_window = 5.0;
        mutable std::mutex m_mutex;
    };
} // namespace Veltrano
