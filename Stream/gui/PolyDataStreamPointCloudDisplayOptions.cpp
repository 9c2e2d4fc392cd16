// PolyDataStreamPointCloudDisplayOptions: copies and comparison.
#include "Stream/gui/PolyDataStreamPointCloudDisplayOptions.h"

namespace Veltrano
{
    PolyDataStreamPointCloudDisplayOptions::PolyDataStreamPointCloudDisplayOptions()
    {
        // The default size of 1.0 lies inside this range, so a new entry starts with a valid size.
        pointSize.setRange(0.1, 10.0);
        // Tenths, to a thousandth.
        pointSize.setShown(1.0, 3);
    }

    PolyDataStreamPointCloudDisplayOptions::PolyDataStreamPointCloudDisplayOptions(
        const PolyDataStreamPointCloudDisplayOptions& other)
        : DataComponent<PolyDataStreamPointCloudDisplayOptions>(other)
    {
        // The parameters were just built with their defaults, a size of 1.0 and red; this line
        // brings in the other's values. Without it a copy would silently be a default entry.
        Configurable::operator=(other);
    }

    PolyDataStreamPointCloudDisplayOptions& PolyDataStreamPointCloudDisplayOptions::operator=(
        const PolyDataStreamPointCloudDisplayOptions& other)
    {
        Configurable::operator=(other);
        return *this;
    }

    PolyDataStreamPointCloudDisplayOptions::~PolyDataStreamPointCloudDisplayOptions() = default;

    bool PolyDataStreamPointCloudDisplayOptions::equals(const DataComponentBase& other) const
    {
        auto* o = dynamic_cast<const PolyDataStreamPointCloudDisplayOptions*>(&other);
        // The null test on the left must stay first, since the comparisons read through the
        // pointer. Sizes are compared exactly, so 1.0 and 1.0001 make two entries unequal.
        return o && color.value() == o->color.value() && pointSize.value() == o->pointSize.value() &&
               visible.value() == o->visible.value();
    }
}
