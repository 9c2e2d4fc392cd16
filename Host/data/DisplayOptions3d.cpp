// DisplayOptions3d: a component of two parameters.
#include "Host/data/DisplayOptions3d.h"

namespace Veltrano
{
    DisplayOptions3d::DisplayOptions3d() = default;

    // Window and level start from their in-class initialisers, bound to this object rather than to
    // the source, and copyFrom() then brings in the source's values.
    DisplayOptions3d::DisplayOptions3d(const DisplayOptions3d& other) : DataComponent<DisplayOptions3d>(other)
    {
        copyFrom(other);
    }

    DisplayOptions3d& DisplayOptions3d::operator=(const DisplayOptions3d& other)
    {
        copyFrom(other);
        return *this;
    }

    DisplayOptions3d::~DisplayOptions3d() = default;

    void DisplayOptions3d::copyFrom(const DisplayOptions3d& other)
    {
        // Self-assignment through operator= also arrives here and leaves both parameters alone.
        if (&other == this)
            return;
        window.assignFrom(other.window);
        level.assignFrom(other.level);
    }
}
