// GlVolumeView: the orthographic camera over the camera box and the drawing of the GL objects.
#include "Host/gui/view/GlVolumeView.h"

#include "Host/gl/OpenGl_p.h"
#include "Host/gui/view/GlDraw_p.h"
#include "Host/gui/view/GuiThread_p.h"

#include <algorithm>

namespace Veltrano
{
    GlVolumeView::GlVolumeView(int type) : GlView(type) {}

    GlVolumeView::~GlVolumeView() = default;

    // Takes effect at the next render; no redraw is requested here.
    void GlVolumeView::setCameraBox(std::optional<Geometry::AlignedBox> box)
    {
        detail::checkGuiThread("GlVolumeView::setCameraBox");
        m_cameraBox = std::move(box);
    }

    Geometry::AlignedBox GlVolumeView::cameraBox() const
    {
        return m_cameraBox ? *m_cameraBox : visibleObjectBounds();
    }

    void GlVolumeView::render(GlDrawContext& context)
    {
        const Geometry::AlignedBox box = cameraBox();
        if (box.isEmpty())
            return;
        const Eigen::Vector3d size = box.sizes();
        const Eigen::Vector3d centre = (box.min() + box.max()) / 2.0;
        // At least 1, because both sizes are divisors below.
        const double w = std::max(1, context.width);
        const double h = std::max(1, context.height);
        double scale = 1.0;  // pixels per millimetre
        // The smaller ratio lets the whole box fit. A box of 100 x 50 mm in 800 x 600 pixels gives
        // min(8, 12) = 8. A box flat in one direction is fitted by the other.
        if (size.x() > 0 && size.y() > 0)
            scale = std::min(w / size.x(), h / size.y());
        else if (size.x() > 0)
            scale = w / size.x();
        else if (size.y() > 0)
            scale = h / size.y();
        // More than twice the box's z size, so its depths stay within the middle half of the clip
        // range. The 1.0 keeps the divisor positive for a box that is a single point.
        const double depth = 2.0 * (size.z() + std::max(1.0, size.norm()));

        // Maps the box's centre to 0 on each axis. In the example m(0, 0) is 2 * 8 / 800 = 0.02,
        // so an edge 50 mm from the centre lands at 1.
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 0) = 2.0 * scale / w;
        m(0, 3) = -2.0 * scale * centre.x() / w;
        m(1, 1) = 2.0 * scale / h;
        m(1, 3) = -2.0 * scale * centre.y() / h;
        // Looking down -z: a larger z is nearer, so it gets the smaller depth.
        m(2, 2) = -2.0 / depth;
        m(2, 3) = 2.0 * centre.z() / depth;
        context.viewProjection = m.cast<float>();

        glEnable(GL_DEPTH_TEST);
        // At equal depth the object drawn later wins.
        glDepthFunc(GL_LEQUAL);
        drawObjects(context);
        glDisable(GL_DEPTH_TEST);
    }
}
