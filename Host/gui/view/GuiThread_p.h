// Internal to Host/gui: the safety net of the view classes, which must only be used on the GUI thread.
#pragma once

namespace Veltrano::detail
{
    // True on the thread of the Qt application object (or when there is none); otherwise logs one level-4
    // line "<what> used off the GUI thread." in category "GUI" and returns false.
    bool checkGuiThread(const char* what);
}
