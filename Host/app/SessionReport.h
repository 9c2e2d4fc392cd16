// SessionReport: what one host session tells its user: the plug-in and what it registered at the start, a
// sample of the streams, data controllers and quality bars every second of the final loop, and at the end the
// streams, runs, dialogs, recent files, pictures, views and failures. Each part goes out as text lines as it is
// made (SessionState::print) and into one JSON document that finish() prints with --json. GUI thread only.
#pragma once

#include "Host/app/SessionState.h"

#include <QJsonArray>
#include <QJsonObject>

#include <optional>
#include <string>

namespace Veltrano
{
    class PluginBase;

    class SessionReport
    {
    public:
        // `state` and `plugin` outlive this object.
        SessionReport(SessionState& state, std::string descriptor, std::string pluginId, PluginBase& plugin);

        // The plug-in, its settings pages and everything it registered (algorithms, display handlers, data
        // components, data controllers, camera back ends, each asked for its devices once).
        void reportStart();
        // The sample of `second` of the final loop; rates count over `intervalSeconds`, the time since the last.
        void sample(int second, double intervalSeconds);
        // After the final loop, before the shutdown: the streams with their rates over the whole loop, the runs,
        // the dialogs, the recent files, the pictures and (with --show) the views.
        void reportEnd();
        // A picture for the "screenshots" list.
        void addScreenshot(const QJsonObject& shot);
        // A placed panel that has no widgets, so no picture, for the "emptyPanels" list.
        void addEmptyPanel(const QJsonObject& panel);
        // The signal that ended the job: one line, and "signal" in the JSON document. Once; later calls do nothing.
        void reportSignal(int signalNumber);
        // The streams as the shutdown left them.
        void setClosedStreams(const QJsonArray& closed);
        // Adds the failures and the exit code the job ends with and prints the JSON document (with --json).
        // Call once, last.
        void finish(int exitCode);

    private:
        void reportPlugin();
        void reportSettings();
        void reportRegistrations();
        // `rate`: the measured rate to report; without one the snapshot shows none (0). `takeSettings`: the
        // expected rate may be asked of the stream (the final report); otherwise only a known one shows.
        QJsonObject streamSnapshot(SessionState::StreamRecord& record, std::optional<double> rate, std::string& line,
                                   bool takeSettings = true);
        QJsonArray sampleStreams(double intervalSeconds, const std::string& heading);
        QJsonArray sampleDataControllers();
        QJsonArray sampleQualityBars();
        QJsonArray finalStreams();
        QJsonArray reportRuns();
        QJsonArray reportDialogs();
        QJsonArray reportRecentFiles();
        QJsonArray reportViews();

        SessionState& m_state;
        const std::string m_descriptor;
        const std::string m_pluginId;
        PluginBase& m_plugin;
        QJsonObject m_json;
        QJsonArray m_samples;
        QJsonArray m_screenshots;
        QJsonArray m_emptyPanels;
        bool m_signalReported = false;
    };
} // namespace Veltrano
