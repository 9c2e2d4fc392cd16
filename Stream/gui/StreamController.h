// StreamController: the host's controls for the streams selected in its data list: a status label with the
// common state, a spinner while any stream is in a transition, and buttons to pause/resume, start/stop,
// open/close and record them together. State changes arrive on the streams' threads and are turned into
// queued refreshes on the GUI thread. While tracking streams are selected it also feeds the quality bars of
// the host's views from their frames. Every operation runs on the GUI thread except the stream callbacks.
#pragma once

#include "Host/gui/controller/DataController.h"
#include "Host/signal/SignalReceiver.h"
#include "Stream/core/Stream.h"

#include <QMetaObject>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Ui
{
    class StreamControllerWidget;
}

namespace Veltrano
{
    class Data;
    class GifIcon;
    class SignalConnection;
    class StreamData;

    namespace GUI
    {
        class QualityBarOverlay;
        class View;
    }

    class StreamController : public DataController, public SignalReceiver
    {
        Q_OBJECT

    public:
        explicit StreamController(const std::vector<Stream*>& streams);
        ~StreamController() override;

        // True when the list holds at least one stream (directly or as a group's proxy) that wants the default
        // controls; with `out` set, a controller over those streams is stored there (the caller owns it).
        static bool createCompatible(const DataList& data, DataController** out = nullptr);

        void init() override;
        std::string title() const override;
        void onSelectedDataChanged(const DataList& selection) override;
        bool supportsToolBar() const override { return true; }

        void connectSignalsSelectedData(Stream* stream);
        void disconnectSignalsSelectedData(Stream* stream);
        // Any thread: posts the two refreshes.
        void onStreamStateChanged(Stream::StateChange change);
        // Any thread: keeps the newest tracking frame per stream and posts a quality bar refresh.
        void onNewStreamData(std::shared_ptr<const StreamData> frame);

        const std::vector<Stream*>& selectedStreams() const { return m_streams; }
        GifIcon* spinner() const { return m_spinner; }
        int streamInactivityTimeout() const { return m_timeoutMs; }

        // The first quality bar of the view, made (hidden settings aside, with the host's defaults) and added
        // when `create` is set and there is none.
        GUI::QualityBarOverlay* trackingQualityOverlay(GUI::View* view, bool create);
        // The first quality bar of every view of the display that has one, in the display's order.
        std::vector<GUI::QualityBarOverlay*> allTrackingQualityOverlays() const;
        void setTrackingQualityBarVisibilityMode(int mode);
        int trackingQualityBarVisibilityMode() const { return m_renderMode; }

    public slots:
        void onPauseResume();
        void onStartStop();
        void onOpenClose();
        void onRecord();
        void updateButtonState();
        void updateQualityOverlay();
        void updateStatusBar(QString text);
        void onDataDeleting(Veltrano::Data* data);
        void onDataAdded(Veltrano::Data* data);

    private:
        void connectStateSignal(Stream* stream);
        // The selected streams' states; none (and the refusal of `command` logged) while any is in a
        // transition, none without a selection.
        std::optional<std::vector<Stream::State>> statesOutsideTransition(const char* command) const;
        std::vector<GUI::View*> views() const;
        std::string mainInstrumentOf(Stream* stream);
        void setMainInstrumentOf(Stream* stream, const std::string& id);

        Ui::StreamControllerWidget* m_ui = nullptr;
        GifIcon* m_spinner = nullptr;
        std::vector<Stream*> m_streams;
        std::mutex m_mutex;
        // Guarded by m_mutex.
        std::map<Stream*, std::shared_ptr<const StreamData>> m_lastFrames;
        // Guarded by m_mutex: written on the threads that announce a new main instrument as well.
        std::map<Stream*, std::string> m_mainInstruments;
        int m_renderMode = 1;
        int m_timeoutMs = 2000;
        bool m_minimumWidthSet = false;
        // GUI thread: one state connection per stream, ended by onDataDeleting.
        std::map<Stream*, std::shared_ptr<SignalConnection>> m_stateConnections;
        // GUI thread: the data and main-instrument connections of the selected streams.
        std::map<Stream*, std::vector<std::shared_ptr<SignalConnection>>> m_selectionConnections;
        QMetaObject::Connection m_removedConnection;
        QMetaObject::Connection m_addedConnection;
    };
} // namespace Veltrano
