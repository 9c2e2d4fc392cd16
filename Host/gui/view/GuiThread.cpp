// The GUI-thread check of the view classes.
#include "Host/gui/view/GuiThread_p.h"

#include "Host/core/Log.h"

#include <QCoreApplication>
#include <QThread>

namespace Veltrano::detail
{
    // Reports only: it neither blocks nor throws, so a caller that ignores the result carries on
    // off the GUI thread.
    bool checkGuiThread(const char* what)
    {
        auto* app = QCoreApplication::instance();
        if (!app || QThread::currentThread() == app->thread())
            return true;
        VELTRANO_LOG(4, "GUI", what << " used off the GUI thread.");
        return false;
    }
}
