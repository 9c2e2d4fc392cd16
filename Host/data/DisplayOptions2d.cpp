// DisplayOptions2d: a component of two parameters.
#include "Host/data/DisplayOptions2d.h"

namespace Veltrano
{
    DisplayOptions2d::DisplayOptions2d() = default;

    // The parameters are first built by their in-class initialisers, which tie them to this
    // object, and only then take over the other's values.
    DisplayOptions2d::DisplayOptions2d(const DisplayOptions2d& other) : DataComponent<DisplayOptions2d>(other)
    {
        copyFrom(other);
    }

    DisplayOptions2d& DisplayOptions2d::operator=(const DisplayOptions2d& other)
    {
        copyFrom(other);
        return *this;
    }

    DisplayOptions2d::~DisplayOptions2d() = default;

    void DisplayOptions2d::copyFrom(const DisplayOptions2d& other)
    {
        // Assigning an object to itself ends here, before either parameter is touched.
        if (&other == this)
            return;
        window.assignFrom(other.window);
        level.assignFrom(other.level);
    }
}
