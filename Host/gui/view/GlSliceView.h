// GlSliceView: the GL view of a 2D view (type 0): its GlSlice's images, then its GL objects, seen from above
// with the camera centred on the first shown image. The scale (screen pixels per millimetre) is set by
// ImageView2D; it stays until set again. GUI thread only.
#pragma once

#include "Host/gui/view/GlSlice.h"
#include "Host/gui/view/GlView.h"

#include <memory>

namespace Veltrano
{
    class GlSliceView : public GlView
    {
    public:
        GlSliceView();
        ~GlSliceView() override;

        GlSlice* slice() { return &m_slice; }
        const GlSlice* slice() const { return &m_slice; }

        double scale() const { return m_scale; }
        void setScale(double pixelsPerMillimetre);

        void render(GlDrawContext& context) override;

    private:
        GlSlice m_slice;
        double m_scale = 1.0;
    };
}
