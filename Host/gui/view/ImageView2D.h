// GUI::ImageView2D: a 2D view (a GlSliceView) with display options of its own for each data item it shows and
// a zoom mode. Zoom mode 0 fits the view to the shown image whenever updateScale() is called; the scale
// (screen pixels per millimetre, 1 at first) otherwise stays, so a larger image shows larger. Per-data options
// start as a copy of the item's own DisplayOptions2d when it has one and go when the item is deleted and
// nothing shown uses them any more.
// GUI thread only.
#pragma once

#include "Host/gui/view/PerDataOptions.h"
#include "Host/gui/view/View.h"
#include "Host/signal/SignalReceiver.h"

#include <memory>

namespace Veltrano
{
    class DisplayOptions2d;
    class GlSliceView;
}

namespace Veltrano::GUI
{
    class ImageView2D : public View, public SignalReceiver
    {
        Q_OBJECT

    public:
        explicit ImageView2D(std::shared_ptr<GL::Context> context = nullptr, QWidget* parent = nullptr);
        ~ImageView2D() override;

        GlSliceView* sliceView() const;

        // This view's options for the item, made on first use; null for null data.
        DisplayOptions2d* displayOptions(Data* data);

        // 0: fit to the image; 1: keep the scale.
        int zoomMode() const { return m_zoomMode; }
        void setZoomMode(int mode) { m_zoomMode = mode; }

        // Fits the scale to the extent of the first shown image's current image, so that it fills the view
        // without being cut; nothing when no image is shown. Requests a redraw.
        void updateScale();
        double scale() const;

        // The slice's image sets; setVisibleData replaces them by the list's image sets.
        DataList visibleData() const override;
        void setVisibleData(const DataList& data) override;

    protected:
        void prepareRender() override;

    private:
        int m_zoomMode = 0;
        PerDataOptions<DisplayOptions2d> m_options;
    };
}
