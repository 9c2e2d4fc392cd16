// InteractiveCroppingBox: the outline drawn from the stored shape and offsets.
#include "Host/gui/view/InteractiveCroppingBox.h"

#include "Host/gl/OpenGl_p.h"
#include "Host/gui/view/GlDraw_p.h"
#include "Host/image/SharedImage.h"

#include <vector>

namespace Veltrano
{
    // Draws the box's rectangle as four lines on the image plane.
    class InteractiveCroppingBox::Outline : public GlObject
    {
    public:
        // Runs while the box is still under construction, before its descriptor and offsets exist,
        // so it may only bind the reference and must not read through it.
        explicit Outline(const InteractiveCroppingBox& box) : m_box(box) {}

        // Extending by both corners gives a flat box at z = 0, and stays valid even when large
        // offsets put the low corner past the high one.
        Geometry::AlignedBox bounds() const override
        {
            Geometry::AlignedBox box;
            const auto [low, high] = corners();
            box.extend(Eigen::Vector3d(low.x(), low.y(), 0.0));
            box.extend(Eigen::Vector3d(high.x(), high.y(), 0.0));
            return box;
        }

        void draw(GlDrawContext& context) const override
        {
            if (!m_box.m_descriptor.isValid() || !context.resources)
                return;
            const auto [low, high] = corners();
            auto vertex = [](double x, double y) {
                GlDrawResources::Vertex v{};
                v.position[0] = static_cast<float>(x);
                v.position[1] = static_cast<float>(y);
                return v;
            };
            // GL_LINES takes vertices in pairs, so the four edges need eight vertices and each
            // corner appears twice.
            const std::vector<GlDrawResources::Vertex> lines = {
                vertex(low.x(), low.y()),   vertex(high.x(), low.y()),  vertex(high.x(), low.y()),
                vertex(high.x(), high.y()), vertex(high.x(), high.y()), vertex(low.x(), high.y()),
                vertex(low.x(), high.y()),  vertex(low.x(), low.y()),
            };
            GlDrawResources::GeometryStyle style;
            style.color = Eigen::Vector3f(1.0f, 1.0f, 0.0f);
            glLineWidth(2.0f);
            context.resources->drawGeometry(context.viewProjection, lines, GL_LINES, style, false);
        }

    private:
        // The rectangle in millimetres: from the lower offsets to the image's size less the upper ones.
        std::pair<Eigen::Vector2d, Eigen::Vector2d> corners() const
        {
            // Only x and y count; the z offsets have no effect on the outline. With width 100,
            // spacing 0.5, lower x 10 and upper x 20, the rectangle runs from 10 x 0.5 = 5 mm to
            // (100 - 20) x 0.5 = 40 mm.
            const ImageDescriptor& d = m_box.m_descriptor;
            const Eigen::Vector2d spacing = d.spacing.head<2>();
            const Eigen::Vector2d low = m_box.m_lower.head<2>().cast<double>().cwiseProduct(spacing);
            const Eigen::Vector2d high =
                (Eigen::Vector2d(d.width, d.height) - m_box.m_upper.head<2>().cast<double>()).cwiseProduct(spacing);
            return {low, high};
        }

        const InteractiveCroppingBox& m_box;
    };

    InteractiveCroppingBox::InteractiveCroppingBox(SharedImage* image, const Eigen::Vector3i& lower,
                                                   const Eigen::Vector3i& upper)
        : InteractiveObject(new Outline(*this)), m_lower(lower), m_upper(upper)
    {
        if (image)
            m_descriptor = image->descriptor();
    }

    // The base destructor deletes the outline after this class's members are gone, so the
    // outline's destructor must not use m_box.
    InteractiveCroppingBox::~InteractiveCroppingBox() = default;

    void InteractiveCroppingBox::update(SharedImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
    {
        // A null image keeps the previous shape, while the offsets are replaced either way.
        if (image)
            m_descriptor = image->descriptor();
        m_lower = lower;
        m_upper = upper;
    }

    // The argument is ignored and the offsets come back as stored, without clamping to the image.
    std::pair<Eigen::Vector3i, Eigen::Vector3i> InteractiveCroppingBox::cropOffsets(SharedImage*) const
    {
        return {m_lower, m_upper};
    }

    void InteractiveCroppingBox::moveAsUser(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
    {
        m_lower = lower;
        m_upper = upper;
        // Emitted after both offsets are stored, so a slot calling cropOffsets() gets the new
        // pair.
        signalChanged.emitSignal();
    }
}
