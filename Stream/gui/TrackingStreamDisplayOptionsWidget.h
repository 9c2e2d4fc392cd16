// TrackingStreamDisplayOptionsWidget: the panel of a tracking stream's display options in a 3D view. It edits
// the stream's TrackingStreamDisplayOptions directly: history mode, number of displayed poses (1..9999, only
// for history Limited) and matrix convention in three rows, and the drawing options in the host's
// TrackingSequenceDisplayOptionsWidget below them. The display handler reads the values at its next update;
// only a history change asks the display to redraw at once. Building the panel changes no value, but hands the
// stream's drawing options to every existing drawing object of the stream again. GUI thread only; the stream,
// the handler's records and the display outlive the panel.
#pragma once

#include "Stream/gui/TrackingStreamDisplayHandler.h"

#include <QWidget>

namespace Veltrano
{
    class TrackingSequenceDisplayOptionsWidget;

    class TrackingStreamDisplayOptionsWidget : public QWidget
    {
    public:
        // The view is not used.
        TrackingStreamDisplayOptionsWidget(TrackingStream* stream, TrackingStreamDisplayHandler::Records& records,
                                           GUI::DisplayBase* display, GUI::View* view);
        ~TrackingStreamDisplayOptionsWidget() override;

    private:
        TrackingStreamDisplayHandler::Records* m_records;
        TrackingSequenceDisplayOptionsWidget* m_sequenceOptionsWidget = nullptr;
    };
} // namespace Veltrano
