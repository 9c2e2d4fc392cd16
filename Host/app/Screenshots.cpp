#include "Host/app/Screenshots.h"

#include "Host/app/SessionReport.h"
#include "Host/app/SessionState.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/View.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include <QDir>
#include <QJsonObject>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace Veltrano
{
    Screenshots::Screenshots(SessionState& state, SessionReport& report) : m_state(state), m_report(report)
    {
    }

    void Screenshots::take(bool listed)
    {
        if (!QDir().mkpath(QString::fromStdString(m_state.options.screenshotDir)))
            return m_state.fail("the screenshot directory " + m_state.options.screenshotDir + " could not be created");
        QWidget* top = m_state.window->window();
        if (top->size().isEmpty() || top->width() < 200)
            top->resize(1024, 768);
        grab(top, "main-window", listed);
        if (DisplayWidgetMulti* display = m_state.window->display())
        {
            int n = 0;
            for (GUI::View* view : display->views())
            {
                // What the view shows now, not what it rendered before the last frames.
                view->renderNow();
                grab(view, "view-" + QString::number(n++), listed);
            }
        }
    }

    void Screenshots::grab(QWidget* widget, const QString& name, bool listed)
    {
        const QString path =
            QDir(QString::fromStdString(m_state.options.screenshotDir)).absoluteFilePath(name + ".png");
        const QPixmap pixmap = widget->grab();
        if (pixmap.isNull() || !pixmap.save(path, "PNG"))
            return m_state.fail("the screenshot " + path.toStdString() + " could not be written");
        if (!listed)
            return;
        QJsonObject shot;
        shot["path"] = path;
        shot["width"] = pixmap.width();
        shot["height"] = pixmap.height();
        m_report.addScreenshot(shot);
        m_state.print("Screenshot " + path.toStdString() + " " + std::to_string(pixmap.width()) + "x" +
                      std::to_string(pixmap.height()));
    }
} // namespace Veltrano
