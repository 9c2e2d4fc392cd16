// GlVolumeView: the GL view of a 3D view (type 1, or 2 for an orthogonal one): a volume renderer's list and
// the GL objects, drawn with an orthographic camera looking down the z axis. The camera box is the bounds of
// the visible objects unless one is fixed (setCameraBox), and is widened to the view's aspect ratio.
// GUI thread only.
#pragma once

#include "Host/gui/view/GlView.h"
#include "Host/gui/view/GlVolumeRenderer.h"

#include <optional>

namespace Veltrano
{
    class GlVolumeView : public GlView
    {
    public:
        explicit GlVolumeView(int type = VOLUME);
        ~GlVolumeView() override;

        GlVolumeRenderer* vr() { return &m_renderer; }
        const GlVolumeRenderer* vr() const { return &m_renderer; }

        // A fixed camera box; std::nullopt returns to the bounds of the visible objects.
        void setCameraBox(std::optional<Geometry::AlignedBox> box);
        // The box the next render uses.
        Geometry::AlignedBox cameraBox() const;

        void render(GlDrawContext& context) override;

    private:
        GlVolumeRenderer m_renderer;
        std::optional<Geometry::AlignedBox> m_cameraBox;
    };
}
