/*
 * Draws the ECG samples carried by an image stream's frames as a curve over the first 2D and the
 * first 3D view. Frames enter through onStreamData(), which gathers the samples in m_accumulated
 * under m_mutex and passes them to the overlay. onVisibleDataChanged() swaps the stream being
 * followed. The views share one overlay object through a wrapper each, so the destructor ends the
 * connection first, then removes the wrappers, and only then frees the overlay.
 */
#include "Stream/gui/StreamVitalsDataController.h"

#include "Host/data/VitalsDataComponent.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/GlVitalsOverlay.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/StreamData.h"

#include <chrono>

namespace Veltrano
{
    namespace
    {
        using TimePoint = VitalsDataComponent::TimePoint;

        TimePoint nowUs()
        {
            // The cast is explicit because a system clock with finer ticks, such as nanoseconds,
            // does not convert to microseconds by itself.
            return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        }

        DisplayWidgetMulti* displayOf(const DataController& c)
        {
            return c.mainWindow() ? c.mainWindow()->display() : nullptr;
        }
    }

    StreamVitalsDataController::StreamVitalsDataController(ImageStream& stream)
        : DataController(DataList{&stream}), m_stream(&stream), m_overlay(std::make_unique<GlVitalsOverlay>())
    {
        // Frames may arrive from here on, even before init() has put the overlay into a view.
        connectStream();
    }

    StreamVitalsDataController::~StreamVitalsDataController()
    {
        disconnectAll();
        if (DisplayWidgetMulti* display = displayOf(*this))
        {
            std::vector<GUI::View*> views;
            for (int i = 0; display->view2D(i); ++i)
                views.push_back(display->view2D(i));
            for (int i = 0; display->view3D(i); ++i)
                views.push_back(display->view3D(i));
            // init() keeps no pointers to its wrappers, so they are recognised by the overlay they
            // carry; other overlays stay in place.
            for (GUI::View* view : views)
                for (GUI::ViewOverlay* overlay : view->overlays())
                    if (auto* wrapper = dynamic_cast<GUI::InteractiveOverlay*>(overlay))
                        if (wrapper->overlay() == m_overlay.get())
                            view->removeOverlay(wrapper);
        }
        m_accumulated.reset();
        m_overlay.reset();
    }

    bool StreamVitalsDataController::createCompatible(const DataList& data, DataController** out)
    {
        // The size test turns away mixed selections, such as an image stream next to other data;
        // the type test below turns away a single entry that is no image stream.
        if (data.size() != 1)
            return false;
        const std::vector<ImageStream*> streams = data.getAll<ImageStream>();
        if (streams.size() != 1)
            return false;
        if (out)
            *out = new StreamVitalsDataController(*streams.front());
        return true;
    }

    std::string StreamVitalsDataController::title() const
    {
        return "Base;Vitals Signal Stream Display";
    }

    std::vector<int> StreamVitalsDataController::supportedLocations() const
    {
        return {0};
    }

    void StreamVitalsDataController::connectStream()
    {
        if (m_stream)
            m_stream->signalStreamData.connect(static_cast<const SignalReceiver*>(this),
                                               [this](std::shared_ptr<const StreamData> frame) {
                                                   onStreamData(std::move(frame));
                                               });
    }

    void StreamVitalsDataController::init()
    {
        m_overlay->setSize(2000, 100);
        DisplayWidgetMulti* display = displayOf(*this);
        if (!display)
            return;
        for (GUI::View* view : {static_cast<GUI::View*>(display->view2D(0)), static_cast<GUI::View*>(display->view3D(0))})
        {
            if (!view)
                continue;
            // The view receives the wrapper as a unique_ptr, while the overlay is passed as a
            // plain pointer and stays owned by this controller.
            view->addOverlay(std::make_unique<GUI::InteractiveOverlay>(m_overlay.get()), 5, -1);
            m_overlay->addRepaintTarget(view);
        }
        display->update();
    }

    void StreamVitalsDataController::onVisibleDataChanged(const DataList& visible)
    {
        const std::vector<ImageStream*> streams = visible.getAll<ImageStream>();
        ImageStream* next = streams.empty() ? nullptr : streams.front();
        // Returning early keeps the curve gathered so far when the visible data changes but the
        // first image stream does not.
        if (next == m_stream)
            return;
        // Not under the mutex: ending a connection waits for a running emission, which may wait for it.
        disconnectAll();
        m_stream = next;
        connectStream();
        {
            // The new stream's thread may already be in onStreamData.
            std::lock_guard<std::mutex> lock(m_mutex);
            // The trim below takes the current time as its limit, not the start of the window as
            // onStreamData() does, so the previous stream's past samples are not carried over.
            m_overlay->setEnabled(m_stream != nullptr);
            m_overlay->clearSignal();
            if (m_accumulated)
                m_accumulated->trim(nowUs());
        }
        if (DisplayWidgetMulti* display = displayOf(*this))
            display->update();
    }

    int64_t StreamVitalsDataController::offsetMicroseconds(uint64_t arrivalMs, uint64_t deviceMs)
    {
        // Both values become signed before the subtraction, since the device clock may be ahead:
        // arrival 1000 and device 1500 give -500 ms, or -500000 µs, where unsigned numbers would
        // wrap around.
        return (static_cast<int64_t>(arrivalMs) - static_cast<int64_t>(deviceMs)) * 1000;
    }

    void StreamVitalsDataController::onStreamData(std::shared_ptr<const StreamData> frame)
    {
        if (!frame)
            return;
        const VitalsDataComponent* vitals = frame->components().get<VitalsDataComponent>();
        if (!vitals)
            return;
        const std::chrono::microseconds offset(offsetMicroseconds(frame->timestampArrival(), frame->timestampDevice()));
        // Held up to the overlay update as well, because onVisibleDataChanged() clears the overlay
        // under the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_accumulated)
            m_accumulated = std::make_unique<VitalsDataComponent>(*vitals);
        else
        {
            const std::vector<VitalsDataComponent::TimeSeries> series = vitals->timeSeries(VitalsDataComponent::ECG);
            if (!series.empty())
                for (const auto& [time, value] : series.front())
                {
                    // Moves the sample from the device's clock to that of the arrival time. The
                    // range is read again for each sample, as add() may have moved its end. Only
                    // later samples are taken: with the range ending at 10.0 s, samples at 9.9 s
                    // and 10.1 s add just the second.
                    const TimePoint shifted = time + offset;
                    const auto ranges = m_accumulated->timestampRanges(VitalsDataComponent::ECG);
                    if (ranges.empty() || ranges.front().second < shifted)
                        m_accumulated->add(shifted, value, VitalsDataComponent::ECG, 0);
                }
            // m_window is in seconds: 5 would become 5000000 µs. The cast is needed because
            // std::chrono::microseconds does not accept a floating-point count.
            m_accumulated->trim(nowUs() - std::chrono::microseconds(static_cast<int64_t>(m_window * 1e6)));
        }
        m_overlay->updateSignal(*m_accumulated, m_window);
    }

    std::unique_ptr<VitalsDataComponent> StreamVitalsDataController::accumulated() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy made under the lock, so the caller can read it while frames keep arriving; null
        // until a frame with vitals has come.
        return m_accumulated ? std::make_unique<VitalsDataComponent>(*m_accumulated) : nullptr;
    }
} // namespace Veltrano
