// GlTrackingSequence: the drawing options component and the drawing of a sequence's path.
#include "Host/gui/view/GlTrackingSequence.h"

#include "Host/gl/OpenGl_p.h"
#include "Host/gui/view/GlDraw_p.h"
#include "Host/signal/SignalConnection.h"
#include "Host/tracking/TrackingSequence.h"

#include <vector>

namespace Veltrano
{
    namespace
    {
        // Builds a vertex for line drawing. The normal is a fixed +z placeholder, as both styles
        // used in this class leave lighting off.
        GlDrawResources::Vertex vertex(const Eigen::Vector3d& p, const Eigen::Vector3d& color)
        {
            GlDrawResources::Vertex v{};
            for (int c = 0; c < 3; ++c)
            {
                v.position[c] = static_cast<float>(p[c]);
                v.color[c] = static_cast<float>(color[c]);
            }
            v.normal[2] = 1.0f;
            return v;
        }
    }

    GlTrackingSequence::GlTrackingSequence(TrackingSequence* sequence) : m_sequence(sequence)
    {
        // The sequence is not owned and may go first. Clearing the pointer makes bounds return an
        // empty box and draw return early from then on.
        if (m_sequence)
            m_deletedConnection = m_sequence->signalDeleted.connect([this](const Data*) { m_sequence = nullptr; });
    }

    GlTrackingSequence::~GlTrackingSequence()
    {
        // The sequence may also outlive this object, and its signal would then call a lambda
        // holding a dangling this. The connection is null when no sequence was given.
        if (m_deletedConnection)
            m_deletedConnection->disconnect();
    }

    void GlTrackingSequence::setCustomDisplayOptions(DisplayOptions* options)
    {
        checkGuiThread("GlTrackingSequence::setCustomDisplayOptions");
        // Just the pointer is kept, so the options must stay alive while set; changes made to them
        // show at the next draw. Null goes back to the sequence's own options.
        m_customOptions = options;
    }

    const GlTrackingSequence::DisplayOptions* GlTrackingSequence::displayOptions() const
    {
        // Custom options win over the sequence's component. That component is created on first
        // request, so this const call can add it to the sequence. The result is null when there
        // are neither custom options nor a sequence.
        if (m_customOptions)
            return m_customOptions;
        return m_sequence ? &m_sequence->components().getOrCreate<DisplayOptions>() : nullptr;
    }

    Geometry::AlignedBox GlTrackingSequence::bounds() const
    {
        Geometry::AlignedBox box;
        if (!m_sequence)
            return box;
        // The top right 3x1 block of a pose is its translation, which is the sample's position.
        for (int i = 0; i < m_sequence->size(); ++i)
            box.extend(m_sequence->matrix(i).topRightCorner<3, 1>());
        return box;
    }

    void GlTrackingSequence::draw(GlDrawContext& context) const
    {
        const DisplayOptions* options = displayOptions();
        // Custom options can remain after the sequence is gone, so both pointers are tested.
        if (!m_sequence || !options || m_sequence->size() == 0)
            return;
        const int n = m_sequence->size();
        const Eigen::Vector3d color = options->indicatorColor.value();
        const bool showZero = options->showZeroQuality.value();

        // The path: segments between consecutive drawn samples.
        if (options->lineStyle.value() != NoLine)
        {
            // Holds separate segments for GL_LINES, two vertices each, so inner samples are stored
            // twice: 4 drawn samples make 3 segments and 6 vertices. A single drawn sample makes
            // none.
            std::vector<GlDrawResources::Vertex> path;
            bool havePrevious = false;
            Eigen::Vector3d previous;
            for (int i = 0; i < n; ++i)
            {
                // A skipped sample leaves previous untouched, so the line bridges the gap:
                // qualities 1, 0, 1 give one segment from the first sample to the third. The
                // comparison is exact, so a quality of 0.001 is still drawn.
                if (!showZero && m_sequence->quality(i) == 0.0)
                    continue;
                const Eigen::Vector3d p = m_sequence->matrix(i).topRightCorner<3, 1>();
                if (havePrevious)
                {
                    path.push_back(vertex(previous, color));
                    path.push_back(vertex(p, color));
                }
                previous = p;
                havePrevious = true;
            }
            if (!path.empty())
            {
                GlDrawResources::GeometryStyle style;
                style.color = color.cast<float>();
                // Line width is global GL state; it is set back to 1 after the draw so that later
                // lines are not affected.
                glLineWidth(static_cast<float>(options->lineWidth.value()));
                context.resources->drawGeometry(context.viewProjection, path, GL_LINES, style, false);
                glLineWidth(1.0f);
            }
        }

        if (options->indicatorType.value() == CoordinateSystem)
        {
            // The axes are placed at the last sample. The early return for an empty sequence
            // guarantees n >= 1, so the index is valid.
            const Eigen::Matrix4d pose = m_sequence->matrix(n - 1);
            const Eigen::Vector3d origin = pose.topRightCorner<3, 1>();
            const double scale = options->indicatorScale.value();
            std::vector<GlDrawResources::Vertex> axes;
            for (int axis = 0; axis < 3; ++axis)
            {
                Eigen::Vector3d axisColor = Eigen::Vector3d::Zero();
                // Sets one channel per axis: x red, y green, z blue.
                axisColor[axis] = 1.0;
                // Column number axis of the pose is that axis's direction in the world.
                // Normalising it makes the drawn length equal to the scale even if the pose itself
                // scales: with origin (5,5,5), column (0,2,0) and scale 10, the tip is (5,15,5).
                const Eigen::Vector3d tip = origin + pose.block<3, 1>(0, axis).normalized() * scale;
                axes.push_back(vertex(origin, axisColor));
                axes.push_back(vertex(tip, axisColor));
            }
            GlDrawResources::GeometryStyle style;
            // The three axes differ in colour within one draw call, so the colours come from the
            // vertices here, while the path uses one style colour.
            style.useVertexColors = true;
            glLineWidth(static_cast<float>(options->lineWidth.value()));
            context.resources->drawGeometry(context.viewProjection, axes, GL_LINES, style, false);
            glLineWidth(1.0f);
        }
    }

    GlTrackingSequence::DisplayOptions::DisplayOptions()
    {
        // What the drawing can show: an indicator from a hundredth of a millimetre to a metre, a line from a
        // tenth of a pixel to a hundred, each colour channel a fraction.
        indicatorScale.setRange(0.01, 1000.0);
        // One range serves all the channels of the colour.
        indicatorColor.setRange(0.0, 1.0);
        lineWidth.setRange(0.1, 100.0);
        // Shown to a hundredth; a value that needs more shows more.
        for (Parameter<double>* shown : {&indicatorScale, &lineWidth})
            shown->setShown(1.0, 2);
        indicatorColor.setShown(1.0, 2);
        // The choices as the options panel offers them, by the enumerations' values.
        indicatorType.setChoices(
            {{NoIndicator, "None"}, {CameraCone, "Camera Cone"}, {CoordinateSystem, "Coordinate System"}});
        indicatorVisibility.setChoices({{NewestSample, "Newest sample"}, {EverySample, "Every sample"}});
        lineStyle.setChoices({{SolidLine, "Solid"}, {DashedLine, "Dashed"}, {NoLine, "None"}});
        colorOption.setChoices({{SingleColor, "Single colour"}, {ColorByQuality, "By quality"}});
    }

    GlTrackingSequence::DisplayOptions::DisplayOptions(const DisplayOptions& other) : DataComponent(other)
    {
        // The members registered themselves with their built-in defaults; take the other's values.
        Configurable::operator=(other);
    }

    GlTrackingSequence::DisplayOptions& GlTrackingSequence::DisplayOptions::operator=(const DisplayOptions& other)
    {
        // Uses the same transfer of values as the copy constructor, so copying and assigning
        // agree.
        Configurable::operator=(other);
        return *this;
    }

    GlTrackingSequence::DisplayOptions::~DisplayOptions() = default;

    std::string GlTrackingSequence::DisplayOptions::id() const
    {
        return "GlTrackingSequenceDisplayOptions";
    }

    bool GlTrackingSequence::DisplayOptions::equals(const DataComponentBase& other) const
    {
        // The pointer form of the cast gives null for a component of another type, which then
        // compares as unequal instead of throwing.
        const auto* o = dynamic_cast<const DisplayOptions*>(&other);
        return o && *this == *o;
    }

    bool GlTrackingSequence::DisplayOptions::operator==(const DisplayOptions& o) const
    {
        // Compares the current values one by one, and exactly, also for the floating-point ones. A
        // parameter added to the options has to be added here too, or two sets differing in it
        // alone would count as equal.
        return showZeroQuality.value() == o.showZeroQuality.value() && medianSkip.value() == o.medianSkip.value() &&
               indicatorType.value() == o.indicatorType.value() &&
               indicatorVisibility.value() == o.indicatorVisibility.value() &&
               indicatorScale.value() == o.indicatorScale.value() &&
               indicatorColor.value() == o.indicatorColor.value() && lineWidth.value() == o.lineWidth.value() &&
               lineStyle.value() == o.lineStyle.value() && colorOption.value() == o.colorOption.value();
    }
}
