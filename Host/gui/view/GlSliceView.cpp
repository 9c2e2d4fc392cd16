// GlSliceView: the 2D camera (image row 0 at the top) and the drawing of the slice's images.
#include "Host/gui/view/GlSliceView.h"

#include "Host/data/DisplayOptions2d.h"
#include "Host/gl/GlImage.h"
#include "Host/gl/OpenGl_p.h"
#include "Host/gui/view/GlDraw_p.h"
#include "Host/gui/view/GuiThread_p.h"
#include "Host/image/SharedImageSet.h"

namespace Veltrano
{
    namespace
    {
        // What the sampler returns for a stored value of 1: normalised textures read v / max.
        float rawScaleOf(PixelType type)
        {
            // Multiplying by this undoes the normalisation: a stored 128 in an 8-bit image is
            // sampled as 128 / 255 and comes back as 128. Window and level can then be given in
            // stored values.
            switch (type)
            {
                case PixelType::UByte: return 255.0f;
                case PixelType::UShort: return 65535.0f;
                default: return 1.0f;
            }
        }
    }

    GlSliceView::GlSliceView() : GlView(SLICE)
    {
        m_slice.setChangeCallback([this] { requestRedraw(); });
    }

    GlSliceView::~GlSliceView() = default;

    void GlSliceView::setScale(double pixelsPerMillimetre)
    {
        detail::checkGuiThread("GlSliceView::setScale");
        // Zero, negative and NaN values fail the test and leave the previous scale, so m_scale
        // stays positive.
        if (pixelsPerMillimetre > 0.0)
            m_scale = pixelsPerMillimetre;
    }

    void GlSliceView::render(GlDrawContext& context)
    {
        // The first set that has an image decides the centre; sets without one are passed over.
        // With no image at all the camera looks at the origin.
        Eigen::Vector2d centre(0, 0);
        for (const auto& entry : m_slice.data())
            if (auto image = entry.first->getShared(-1))
            {
                const Eigen::Vector3d extent = image->descriptor().extent();
                centre = Eigen::Vector2d(extent.x(), extent.y()) / 2.0;
                break;
            }
        // A view of no size would otherwise divide by zero.
        const double w = std::max(1, context.width);
        const double h = std::max(1, context.height);
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        // Clip space is 2 wide, so at 2 pixels per millimetre in an 800 pixel view one millimetre
        // is 2 * 2 / 800 = 0.005. For a centre at x = 50 the offset is -0.25, which puts x = 50 at
        // 0, the middle.
        m(0, 0) = 2.0 * m_scale / w;
        m(0, 3) = -2.0 * m_scale * centre.x() / w;
        // The minus sign turns y over, so that y = 0, where texel row 0 lies, ends up above the
        // centre.
        m(1, 1) = -2.0 * m_scale / h;
        m(1, 3) = 2.0 * m_scale * centre.y() / h;
        m(2, 2) = 0.0;  // everything on the image plane; later draws cover earlier ones
        // Stored in the context because drawObjects at the end uses the same camera.
        context.viewProjection = m.cast<float>();

        for (const auto& [set, options] : m_slice.data())
        {
            std::shared_ptr<SharedImage> image = set->getShared(-1);
            if (!image)
                continue;
            // A move-assigned image brings new representations, so this uploads the new content.
            auto texture = std::dynamic_pointer_cast<GlImage>(image->sync(typeid(GlImage)));
            // An image that yields no texture is skipped; the rest are still drawn.
            if (!texture)
                continue;
            const ImageDescriptor d = image->descriptor();
            const Eigen::Vector3d extent = d.extent();
            // Without options the window runs from 127.5 - 255 / 2 = 0 to 255, the full 8-bit
            // range. With window 100 and level 150, low is 100, so 100 maps to 0 and 200 to 1.
            const double window = options ? options->window.value() : 255.0;
            const double level = options ? options->level.value() : 127.5;
            context.resources->drawImage(context.viewProjection, *texture,
                                         Eigen::Vector2f(static_cast<float>(extent.x()),
                                                         static_cast<float>(extent.y())),
                                         rawScaleOf(d.pixelType), static_cast<float>(level - window / 2.0),
                                         static_cast<float>(window));
        }
        // Comes last so that the objects lie over the images.
        drawObjects(context);
    }
}
