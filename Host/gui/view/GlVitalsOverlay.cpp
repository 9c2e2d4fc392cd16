/*
 * Keeps a copy of one ECG series and paints it as a yellow line along the bottom of a given area.
 * updateSignal, clearSignal and setEnabled change the shared state under its mutex, release it and
 * then call requestRepaint, which queues a repaint to the application object's thread. The queued
 * call updates the registered widgets, and paint later copies the state under the same mutex and
 * draws from that copy. The drawing's width and height lie outside the locked state, so setSize
 * must be called on the thread that paints.
 */
#include "Host/gui/view/GlVitalsOverlay.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace Veltrano
{
    // Shared with the repaint requests queued to the GUI thread, so that one arriving after the overlay is
    // gone finds the targets list still there (and empty).
    struct GlVitalsOverlay::Shared
    {
        mutable std::mutex mutex;
        VitalsDataComponent::TimeSeries samples;
        double window = 5.0;
        bool enabled = true;
        std::vector<QPointer<QWidget>> targets;
        bool repaintQueued = false;
    };

    GlVitalsOverlay::GlVitalsOverlay() : m_shared(std::make_shared<Shared>()) {}

    GlVitalsOverlay::~GlVitalsOverlay()
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->targets.clear();
    }

    // Takes effect at the next paint; no repaint is requested here.
    void GlVitalsOverlay::setSize(int width, int height)
    {
        m_width = width;
        m_height = height;
    }

    void GlVitalsOverlay::setEnabled(bool enabled)
    {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->enabled = enabled;
        }
        // Called after the block has released the lock: requestRepaint takes the same
        // non-recursive mutex and would deadlock inside it.
        requestRepaint();
    }

    bool GlVitalsOverlay::isEnabled() const
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->enabled;
    }

    void GlVitalsOverlay::clearSignal()
    {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->samples.clear();
        }
        requestRepaint();
    }

    void GlVitalsOverlay::updateSignal(const VitalsDataComponent& component, double windowSeconds)
    {
        // Fetched before locking, so that the overlay's mutex is not held while the component is
        // being read.
        const std::vector<VitalsDataComponent::TimeSeries> series = component.timeSeries(VitalsDataComponent::ECG);
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            // Without an ECG series the stored samples become empty, and paint then draws nothing.
            m_shared->samples = series.empty() ? VitalsDataComponent::TimeSeries() : series.front();
            m_shared->window = windowSeconds;
        }
        requestRepaint();
    }

    VitalsDataComponent::TimeSeries GlVitalsOverlay::signal() const
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        return m_shared->samples;
    }

    void GlVitalsOverlay::addRepaintTarget(QWidget* widget)
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // The QPointer turns null when the widget is deleted, so a target need not be taken out of
        // the list.
        m_shared->targets.emplace_back(widget);
    }

    void GlVitalsOverlay::requestRepaint()
    {
        // The queued call holds the state weakly, so a pending repaint does not keep it alive
        // after the overlay is gone.
        std::weak_ptr<Shared> weak = m_shared;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            // One queued repaint at a time, however fast the samples come.
            if (m_shared->repaintQueued)
                return;
            m_shared->repaintQueued = true;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                auto shared = weak.lock();
                if (!shared)
                    return;
                std::vector<QPointer<QWidget>> targets;
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    // Cleared before the widgets are updated, so a change arriving from now on
                    // queues a new repaint instead of being lost.
                    shared->repaintQueued = false;
                    // Copied so that update() runs without the mutex held.
                    targets = shared->targets;
                }
                for (auto& target : targets)
                    if (target)
                        target->update();
            },
            Qt::QueuedConnection);
    }

    void GlVitalsOverlay::paint(QPainter& painter, const QRect& area) const
    {
        VitalsDataComponent::TimeSeries samples;
        double window = 5.0;
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            if (!m_shared->enabled)
                return;
            samples = m_shared->samples;
            window = m_shared->window;
        }
        // A line needs two points, and the window is a divisor below.
        if (samples.size() < 2 || window <= 0)
            return;
        const int width = std::min(m_width, area.width());
        const int height = std::min(m_height, area.height());
        // QRect::bottom() is top + height - 1, hence the + 1. In an area with rows 0 to 299, a
        // height of 100 gives rows 200 to 299.
        const QRect box(area.left(), area.bottom() - height + 1, width, height);
        // The vertical range comes from all stored samples, including those older than the window.
        auto [lo, hi] = std::minmax_element(samples.begin(), samples.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; });
        // A flat signal would give a span of 0; 1 avoids the division by zero and puts the line on
        // the bottom row.
        const double span = hi->second - lo->second > 0 ? hi->second - lo->second : 1.0;
        // The last sample counts as the newest, so the series must be in time order.
        const auto end = samples.back().first;
        const double windowUs = window * 1e6;
        QPainterPath path;
        bool first = true;
        for (const auto& [time, value] : samples)
        {
            const double age = static_cast<double>((end - time).count());
            // The newest sample sits at the right edge. With a 5 s window and a box 1000 wide
            // whose right is 999, a sample 2.5 s old lands at 999 - 0.5 * 1000 = 499.
            const double x = box.right() - age / windowUs * box.width();
            // Screen y grows downwards, so the lowest value lies on the box's bottom row and the
            // highest on its top row: 299 and 200 for the box above.
            const double y = box.bottom() - (value - lo->second) / span * (box.height() - 1);
            if (first)
                path.moveTo(x, y);
            else
                path.lineTo(x, y);
            first = false;
        }
        painter.save();
        painter.setPen(QPen(QColor(255, 255, 0), 2));
        painter.drawPath(path);
        painter.restore();
    }
} // namespace Veltrano
