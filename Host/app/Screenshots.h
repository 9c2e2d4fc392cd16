// Screenshots: the pictures of --screenshot: the main window and each view of its display, as PNG files in the
// job's screenshot directory (created as needed). The final ones are listed in the report; the ones taken every
// second of the final loop only refresh the files. GUI thread only.
#pragma once

class QString;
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

        // Takes every picture; `listed`: whether they go into the report. A file that cannot be written is a
        // failure.
        void take(bool listed = true);

    private:
        void grab(QWidget* widget, const QString& name, bool listed);

        SessionState& m_state;
        SessionReport& m_report;
    };
} // namespace Veltrano
