#include "Host/app/Screenshots.h"

#include "Host/app/SessionReport.h"
#include "Host/app/SessionState.h"
#include "Host/core/Platform.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/AlgorithmController.h"
#include "Host/gui/controller/DataController.h"
#include "Host/gui/view/View.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPixmap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Veltrano
{
    Screenshots::Screenshots(SessionState& state, SessionReport& report) : m_state(state), m_report(report)
    {
    }

    void Screenshots::take(bool listed)
    {
        if (!QDir().mkpath(QString::fromStdString(m_state.options.screenshotDir)))
            return failOnce(QString::fromStdString(m_state.options.screenshotDir),
                            "the screenshot directory " + m_state.options.screenshotDir + " could not be created");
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
        // Only at the end: every second, the panels' pictures would cost the GUI thread more than the views'.
        if (listed)
            takePanels();
    }

    void Screenshots::takePanels()
    {
        std::set<QString> taken;
        for (const SessionState::RunRecord& run : m_state.runs)
        {
            // The panel, and the data controller's name (empty for the run's own controller).
            std::vector<std::pair<QWidget*, std::string>> panels;
            if (auto* panel = dynamic_cast<QWidget*>(m_state.liveController(run)))
                panels.emplace_back(panel, std::string());
            for (size_t i = 0; i < run.dataControllers.size(); ++i)
                if (m_state.isPlaced(run.dataControllers[i]))
                    panels.emplace_back(run.dataControllers[i], run.dataControllerNames[i]);
            for (const auto& [panel, dataController] : panels)
            {
                const std::string type = Platform::demangleTypeName(typeid(*panel)).value_or(typeid(*panel).name());
                QString shortName = QString::fromStdString(type.substr(type.rfind(':') + 1));
                shortName.replace(QRegularExpression("[^A-Za-z0-9_]"), "_");
                const QString base = "panel-" + QString::number(run.index) + "-" + shortName;
                QString name = base;
                for (int n = 2; taken.count(name); ++n)
                    name = base + "-" + QString::number(n);
                taken.insert(name);
                QJsonObject entry{{"run", run.index}, {"class", QString::fromStdString(type)}};
                if (!dataController.empty())
                    entry["dataController"] = QString::fromStdString(dataController);
                // A panel without widgets of its own (one that draws only into the views) has nothing to show.
                if (panel->findChildren<QWidget*>().isEmpty())
                {
                    m_report.addEmptyPanel(entry);
                    m_state.print("Panel " + name.toStdString() + " has no widgets: no picture");
                    continue;
                }
                // A panel nobody sees yet (a window not shown, one that stands free) is pictured at the size
                // it asks for.
                if (!panel->isVisible())
                    panel->adjustSize();
                grab(panel, name, true, entry);
            }
        }
    }

    void Screenshots::grab(QWidget* widget, const QString& name, bool listed, QJsonObject entry)
    {
        const QString path =
            QDir(QString::fromStdString(m_state.options.screenshotDir)).absoluteFilePath(name + ".png");
        // A picture whose write failed was told as failed: a later take (the disk freed by another picture's
        // failure) must not list the same file as written beside that line.
        if (m_failed.count(path))
            return;
        const QPixmap pixmap = widget->grab();
        // Encoded first, then written beside its name and put in place once every byte reached the disk: a
        // picture that does not fit leaves neither a cut file nor an empty one, and the one there before stays as
        // it was. The size on disk is looked at as well: a short write is not always told as an error.
        QByteArray png;
        QBuffer buffer(&png);
        if (pixmap.isNull() || !buffer.open(QIODevice::WriteOnly) || !pixmap.save(&buffer, "PNG"))
            return tell(path, Algorithm::FileOutcome::failed("the picture could not be made into a PNG"));
        QSaveFile file(path);
        std::string why;
        if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit())
        {
            // A full disk leaves Qt with no words of its own for it.
            why = file.error() == QFileDevice::WriteError || file.errorString() == QLatin1String("Unknown error")
                      ? "its " + std::to_string(png.size()) + " bytes did not all reach the disk"
                      : file.errorString().toStdString();
            file.cancelWriting();
        }
        else if (QFileInfo(path).size() != png.size())
        {
            why = "it holds " + std::to_string(QFileInfo(path).size()) + " of its " + std::to_string(png.size()) +
                  " bytes";
            QFile::remove(path);
        }
        if (!why.empty())
            return tell(path, Algorithm::FileOutcome::failed(why));
        if (!listed)
            return;
        entry["width"] = pixmap.width();
        entry["height"] = pixmap.height();
        tell(path, Algorithm::FileOutcome::written(), entry);
    }

    void Screenshots::tell(const QString& path, const Algorithm::FileOutcome& outcome, const QJsonObject& entry)
    {
        Algorithm::FileReceivers receivers;
        receivers.report = [&](const std::string& told, const std::string& failure, long long) {
            if (!failure.empty())
                return failOnce(path, "the screenshot " + told + " could not be written: " + failure);
            QJsonObject listedEntry = entry;
            listedEntry["path"] = QString::fromStdString(told);
            m_report.addScreenshot(listedEntry);
            m_state.print("Screenshot " + told + " " + std::to_string(entry["width"].toInt()) + "x" +
                          std::to_string(entry["height"].toInt()));
        };
        Algorithm::reportFile(receivers, path.toStdString(), outcome);
    }

    void Screenshots::failOnce(const QString& path, const std::string& line)
    {
        // The pictures taken every second would say it again each time. This is no line of the log but one of
        // the job's failures, kept for its report and its exit code: the log's limiter decides only what the log
        // writes (and lets a key speak again after a quiet window), so the job keeps which pictures it failed.
        if (m_failed.insert(path).second)
            m_state.fail(line);
    }
} // namespace Veltrano
