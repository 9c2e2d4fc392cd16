// Screenshots: the pictures of --screenshot: the main window (its display's views and the docked panels), each
// view, and at the end each placed controller's panel ("panel-RUN-CLASS.png"), as PNG files in the job's
// screenshot directory (created as needed). The final ones are listed in the report; the ones taken every second
// of the final loop (no panels) only refresh the files. GUI thread only.
#pragma once

#include "Host/algorithm/Algorithm.h"

#include <QJsonObject>
#include <QString>

#include <set>
#include <string>

class QWidget;

namespace Veltrano
{
    class SessionReport;
    struct SessionState;

    class Screenshots
    {
    public:
        // `state` and `report` outlive this object.
        Screenshots(SessionState& state, SessionReport& report);

        // Takes every picture; `listed`: whether they go into the report, which lists only files written whole.
        // A file that cannot be written is a failure, told once per file however often it is taken again.
        void take(bool listed = true);

    private:
        // The panels of the runs' live controllers and placed data controllers, listed.
        void takePanels();
        // `entry`: what the report lists of the picture besides its path and size.
        void grab(QWidget* widget, const QString& name, bool listed, QJsonObject entry = QJsonObject());
        // Fails the job with `line`, unless `path` failed before.
        void failOnce(const QString& path, const std::string& line);
        // Tells what came of the picture at `path` through the one call every written file is told by: a written
        // one is listed with `entry`, a failed one fails the job.
        void tell(const QString& path, const Algorithm::FileOutcome& outcome, const QJsonObject& entry = {});

        SessionState& m_state;
        SessionReport& m_report;
        std::set<QString> m_failed;
    };
} // namespace Veltrano
