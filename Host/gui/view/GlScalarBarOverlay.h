// GlScalarBarOverlay: a row of labelled vertical bars, each showing a value within its range (tracking
// qualities, say). Active bars are drawn in colour, inactive ones grey; the bar heights follow the values.
// Render modes 1 and 2 draw the bars (2 without the labels), 3 draws nothing. GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <QRect>

class QPainter;

namespace Veltrano
{
    class GlScalarBarOverlay
    {
    public:
        enum RenderMode : int
        {
            Labelled = 1,
            BarsOnly = 2,
            Hidden = 3,
        };

        struct Bar
        {
            std::string label;
            double value = 0.0;
            std::array<double, 2> range{0.0, 1.0};
            bool active = false;
        };

        // Bars beyond the new count are dropped, new ones start empty and inactive. Every call is counted, and the
        // counts of the last kHistory calls are kept: a view lives as long as the process, and sets its count at
        // every tracking frame.
        void setNumBars(int count);
        int numBars() const { return static_cast<int>(m_bars.size()); }
        static constexpr size_t kHistory = 64;
        // The counts of the last calls (at most kHistory), oldest first, and how many calls there were in all.
        std::vector<int> numBarsHistory() const { return {m_countHistory.begin(), m_countHistory.end()}; }
        uint64_t numBarsCalls() const { return m_calls; }
        // Ignored for an index outside the bars.
        void setBarValue(int index, const std::string& label, double value, std::array<double, 2> range, bool active);
        const Bar& bar(int index) const { return m_bars.at(static_cast<size_t>(index)); }

        void setTimeoutInterval(int ms) { m_timeoutMs = ms; }
        int timeoutInterval() const { return m_timeoutMs; }

        RenderMode renderMode() const { return m_mode; }
        void setRenderMode(RenderMode mode) { m_mode = mode; }

        // The bars' area at the bottom-left corner of the view.
        static QRect barArea(const QRect& view, int count);
        void paint(QPainter& painter, const QRect& area) const;

    private:
        std::vector<Bar> m_bars;
        std::deque<int> m_countHistory;
        uint64_t m_calls = 0;
        int m_timeoutMs = 1000;
        RenderMode m_mode = Labelled;
    };
} // namespace Veltrano
