// TrackingSequenceDisplayOptionsWidget: the host's editor of the nine drawing options of a tracked sequence.
// Each control's object name is its option's key. An edit is written into the options at once (the option's
// change signal fires when the value differs) and the display is asked to redraw. The options and the display
// must outlive the widget. GUI thread only.
#pragma once

#include <QWidget>

#include "Host/gui/view/GlTrackingSequence.h"

namespace Veltrano
{
    namespace GUI
    {
        class DisplayBase;
    }

    class TrackingSequenceDisplayOptionsWidget : public QWidget
    {
    public:
        // `display` may be null (nothing is redrawn).
        TrackingSequenceDisplayOptionsWidget(GlTrackingSequence::DisplayOptions* options, GUI::DisplayBase* display,
                                             QWidget* parent = nullptr);
        ~TrackingSequenceDisplayOptionsWidget() override;

        GlTrackingSequence::DisplayOptions* options() const { return m_options; }

    private:
        void edited();

        GlTrackingSequence::DisplayOptions* m_options;
        GUI::DisplayBase* m_display;
    };
}
