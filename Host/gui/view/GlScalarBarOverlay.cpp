/*
 * Keeps a row of bars and paints them with QPainter at the bottom left of the view. setNumBars
 * sizes the row and must come before setBarValue, which ignores an index the row does not have;
 * paint then turns the stored values into heights.
 */
#include "Host/gui/view/GlScalarBarOverlay.h"

#include <QPainter>

#include <algorithm>

namespace Veltrano
{
    namespace
    {
        constexpr int kBarWidth = 14;
        constexpr int kGap = 6;
        constexpr int kHeight = 80;
        constexpr int kMargin = 10;
    }

    void GlScalarBarOverlay::setNumBars(int count)
    {
        ++m_calls;
        // The count is recorded as passed, even a negative one, which gives an empty row below.
        m_countHistory.push_back(count);
        if (m_countHistory.size() > kHistory)
            m_countHistory.pop_front();
        m_bars.resize(static_cast<size_t>(std::max(0, count)));
    }

    void GlScalarBarOverlay::setBarValue(int index, const std::string& label, double value,
                                         std::array<double, 2> range, bool active)
    {
        if (index < 0 || index >= numBars())
            return;
        m_bars[static_cast<size_t>(index)] = Bar{label, value, range, active};
    }

    QRect GlScalarBarOverlay::barArea(const QRect& view, int count)
    {
        // Gaps lie only between bars: 3 bars take 3 * 14 + 2 * 6 = 54 pixels.
        const int width = count * kBarWidth + std::max(0, count - 1) * kGap;
        return QRect(view.left() + kMargin, view.bottom() - kMargin - kHeight, width, kHeight);
    }

    void GlScalarBarOverlay::paint(QPainter& painter, const QRect& area) const
    {
        if (m_mode == Hidden || m_bars.empty())
            return;
        const QRect bars = barArea(area, numBars());
        painter.save();
        for (int i = 0; i < numBars(); ++i)
        {
            const Bar& b = m_bars[static_cast<size_t>(i)];
            const double span = b.range[1] - b.range[0];
            // An empty or reversed range gives 0, which avoids a division by zero; values outside
            // the range are clamped.
            const double fraction = span > 0 ? std::clamp((b.value - b.range[0]) / span, 0.0, 1.0) : 0.0;
            const int height = static_cast<int>(fraction * kHeight + 0.5);
            const int x = bars.left() + i * (kBarWidth + kGap);
            const QColor colour = b.active ? QColor(0, 200, 0) : QColor(128, 128, 128);
            // QRect::bottom() is the last row inside the rectangle, hence the + 1: with bottom 179
            // and height 40, the fill covers rows 140 to 179.
            if (height > 0)
                painter.fillRect(QRect(x, bars.bottom() - height + 1, kBarWidth, height), colour);
            if (m_mode == Labelled && !b.label.empty())
            {
                painter.setPen(Qt::white);
                painter.drawText(QPoint(x, bars.top() - 4), QString::fromStdString(b.label));
            }
        }
        painter.restore();
    }
} // namespace Veltrano
