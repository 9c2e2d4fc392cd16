// GlTrackingSequence: the drawing options component.
#include "Host/gui/view/GlTrackingSequence.h"

namespace Veltrano
{
    GlTrackingSequence::DisplayOptions::DisplayOptions() = default;

    GlTrackingSequence::DisplayOptions::DisplayOptions(const DisplayOptions& other) : DataComponent(other)
    {
        // The members registered themselves with their built-in defaults; take the other's values.
        Configurable::operator=(other);
    }

    GlTrackingSequence::DisplayOptions& GlTrackingSequence::DisplayOptions::operator=(const DisplayOptions& other)
    {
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
        const auto* o = dynamic_cast<const DisplayOptions*>(&other);
        return o && *this == *o;
    }

    bool GlTrackingSequence::DisplayOptions::operator==(const DisplayOptions& o) const
    {
        return showZeroQuality.value() == o.showZeroQuality.value() && medianSkip.value() == o.medianSkip.value() &&
               indicatorType.value() == o.indicatorType.value() &&
               indicatorVisibility.value() == o.indicatorVisibility.value() &&
               indicatorScale.value() == o.indicatorScale.value() &&
               indicatorColor.value() == o.indicatorColor.value() && lineWidth.value() == o.lineWidth.value() &&
               lineStyle.value() == o.lineStyle.value() && colorOption.value() == o.colorOption.value();
    }
}
