/*
 * Gives the display interface's virtual destructor one home.
 */
#include "Host/gui/view/DisplayBase.h"

namespace Veltrano::GUI
{
    DisplayBase::~DisplayBase() = default;
}
