/*
 * Drives the control panel for the selected streams and the tracking quality bars in the 2D and 3D
 * views. Stream callbacks may run on stream threads, so they touch no widget: they store the
 * newest tracking frame or main instrument under m_mutex, or post a queued refresh, and the slots
 * updateButtonState() and updateQualityOverlay() do the drawing. Frame connections follow the
 * selection, while state connections stay until the stream leaves the data model or the controller
 * goes. The button handlers read the stream states afresh and refuse to act during a transition.
 * init() must follow construction, since it makes the spinner, loads the settings and hooks up the
 * data model.
 */
#include "Stream/gui/StreamController.h"

#include "ui_StreamController.h"

#include "Host/config/Settings.h"
#include "Host/core/Log.h"
#include "Host/data/DataGroup.h"
#include "Host/gui/QtHelpers.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/view/ImageView2D.h"
#include "Host/gui/view/ImageView3D.h"
#include "Host/gui/view/ViewOverlay.h"
#include "Host/gui/view/QualityBarOverlay.h"
#include "Host/gui/widget/DataWidget.h"
#include "Host/gui/widget/DisplayWidgetMulti.h"
#include "Host/registry/FactoryRegistry.h"
#include "Host/signal/SignalConnection.h"
#include "Stream/core/ImageStream.h"
#include "Stream/core/TrackingStream.h"
#include "Stream/core/TrackingStreamData.h"
#include "Stream/gui/GifIcon.h"
#include "Stream/gui/StreamSettings.h"
#include "Stream/video/VideoFileStream.h"

#include <QPainter>
#include <QMetaMethod>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <optional>
#include <chrono>

namespace Veltrano
{
    namespace
    {
        // Collects the items that are a T, in list order. A group that is not a T itself
        // contributes its proxy data if that is one; null items are skipped. The pointers are
        // borrowed.
        template <typename T>
        std::vector<T*> extractDataType(const DataList& data)
        {
            std::vector<T*> out;
            for (Data* item : data)
            {
                if (!item)
                    continue;
                if (auto* t = dynamic_cast<T*>(item))
                    out.push_back(t);
                else if (auto* group = dynamic_cast<DataGroup*>(item))
                    if (auto* proxy = dynamic_cast<T*>(group->proxyData()))
                        out.push_back(proxy);
            }
            return out;
        }

        // Either of the bits 1 and 8 in the numeric state is enough: 8 & 9 gives 8, which counts
        // as transitional, while 6 & 9 gives 0, which does not. Renumbering Stream::State changes
        // the answer.
        bool isTransitional(Stream::State state)
        {
            return (static_cast<int>(state) & 9) != 0;
        }

        const QIcon& ioIcon()
        {
            // Made once per process, on first use, and kept until exit.
            static const QIcon* icon = new QIcon(QtHelpers::createMultiSizeIcon("IO.png"));
            return *icon;
        }

        const QIcon& playIcon()
        {
            // Never deleted, so no QIcon destructor runs at process exit, when the application
            // object may already be gone.
            static const QIcon* icon = new QIcon(":/PlaybackPlay.png");
            return *icon;
        }

        const QIcon& stopIcon()
        {
            static const QIcon* icon = new QIcon(":/PlaybackStop.png");
            return *icon;
        }

        // A button keeps the icon it has: setting an equal one again would still relayout and repaint it.
        void setIconOnce(QToolButton* button, const QIcon& icon)
        {
            // Copies of one QIcon share a cache key, but icons built separately from the same
            // picture do not. The comparison therefore works only because the icon functions above
            // hand out the same object each time.
            if (button->icon().cacheKey() != icon.cacheKey())
                button->setIcon(icon);
        }

        // The refresh slots, looked up once: these posts come from stream threads, often once per frame.
        QMetaMethod slotNamed(const char* signature)
        {
            // The text must match a declared slot exactly. For an unknown name indexOfSlot gives
            // -1 and the method is invalid, so the posts would do nothing; renaming a slot means
            // changing its string too.
            return StreamController::staticMetaObject.method(StreamController::staticMetaObject.indexOfSlot(signature));
        }

        void postButtonStateRefresh(StreamController* controller)
        {
            // Initialisation of a local static is thread-safe, so the first post may come from
            // several stream threads at once. The queued call then runs in the controller's own
            // thread.
            static const QMetaMethod slot = slotNamed("updateButtonState()");
            slot.invoke(controller, Qt::QueuedConnection);
        }

        void postQualityRefresh(StreamController* controller)
        {
            static const QMetaMethod slot = slotNamed("updateQualityOverlay()");
            slot.invoke(controller, Qt::QueuedConnection);
        }

        void setToolTipOnce(QWidget* widget, const QString& text)
        {
            // Qt sends a tooltip change event even for an equal text, so the setter is called only
            // for a new one.
            if (widget->toolTip() != text)
                widget->setToolTip(text);
        }
    }

    StreamController::StreamController(const std::vector<Stream*>& streams)
        : DataController(DataList(std::vector<Data*>(streams.begin(), streams.end()))),
          m_ui(new Ui::StreamControllerWidget)
    {
        m_ui->setupUi(this);
        for (Stream* stream : streams)
        {
            // The base class receives the list as given, but m_streams must stay free of nulls:
            // later loops dereference its entries unchecked.
            if (!stream)
                continue;
            m_streams.push_back(stream);
            connectSignalsSelectedData(stream);
            connectStateSignal(stream);
        }
        // clicked is not emitted by setChecked(), so updateButtonState() can set the check marks
        // without starting a command.
        connect(m_ui->pauseResumeButton, &QToolButton::clicked, this, &StreamController::onPauseResume);
        connect(m_ui->startStopButton, &QToolButton::clicked, this, &StreamController::onStartStop);
        connect(m_ui->openCloseButton, &QToolButton::clicked, this, &StreamController::onOpenClose);
        connect(m_ui->recordButton, &QToolButton::clicked, this, &StreamController::onRecord);
    }

    StreamController::~StreamController()
    {
        // Stream threads may be inside a callback: ending the connections waits for them.
        disconnectAll();
        // These are Qt connections to the data model, ended explicitly so that no removal or
        // addition reaches the controller during the teardown below.
        QObject::disconnect(m_removedConnection);
        QObject::disconnect(m_addedConnection);
        if (MainWindowBase* window = mainWindow())
        {
            for (GUI::View* view : views())
            {
                // The overlays live in the views and would outlast the controller, so the quality
                // bar is removed and the pixel info is made visible again.
                if (GUI::QualityBarOverlay* bar = trackingQualityOverlay(view, false))
                    view->removeOverlay(bar);
                for (GUI::ViewOverlay* overlay : view->overlays())
                    if (dynamic_cast<GUI::PixelInfoOverlay*>(overlay))
                        overlay->setVisible(true);
            }
            window->selectionScrollBar()->setPageStep(10);
        }
        delete m_ui;
    }

    // Streams that decline a default controller are filtered out, and one remaining stream is
    // enough. Without `out` this is a pure test; with it the caller receives a new controller for
    // the kept streams only.
    bool StreamController::createCompatible(const DataList& data, DataController** out)
    {
        if (data.empty())
            return false;
        std::vector<Stream*> kept;
        for (Stream* stream : extractDataType<Stream>(data))
            if (stream->createDefaultStreamController())
                kept.push_back(stream);
        if (kept.empty())
            return false;
        if (out)
            *out = new StreamController(kept);
        return true;
    }

    std::string StreamController::title() const
    {
        return "Stream Controls";
    }

    void StreamController::connectStateSignal(Stream* stream)
    {
        // The constructor, a selection change and onDataAdded() may each pass the same stream. The
        // map lets one connection through, so a state change posts its refresh once.
        if (!stream || m_stateConnections.count(stream))
            return;
        // The quality bars show only tracking streams, each by its own state: another stream's state change
        // leaves nothing for their refresh to do, so only the buttons are refreshed for it.
        const bool tracking = dynamic_cast<TrackingStream*>(stream) != nullptr;
        m_stateConnections[stream] = stream->signalStateChanged.connect(
            static_cast<const SignalReceiver*>(this), [this, tracking](Stream::StateChange change) {
                if (tracking)
                    onStreamStateChanged(change);
                else
                    postButtonStateRefresh(this);
            });
    }

    void StreamController::connectSignalsSelectedData(Stream* stream)
    {
        if (!stream)
            return;
        // Nothing here checks for earlier connections: a second call without
        // disconnectSignalsSelectedData() in between would deliver each frame twice. The callbacks
        // capture the bare stream pointer, so they must be ended before the stream is deleted.
        auto& connections = m_selectionConnections[stream];
        const SignalReceiver* receiver = this;
        connections.push_back(stream->signalStreamData.connect(
            receiver, [this](std::shared_ptr<const StreamData> frame) { onNewStreamData(std::move(frame)); }));
        if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
            connections.push_back(tracking->signalMainInstrumentChanged.connect(
                receiver, [this, stream](const std::string& id) { setMainInstrumentOf(stream, id); }));
    }

    void StreamController::disconnectSignalsSelectedData(Stream* stream)
    {
        auto found = m_selectionConnections.find(stream);
        if (found == m_selectionConnections.end())
            return;
        for (auto& connection : found->second)
            connection->disconnect();
        m_selectionConnections.erase(found);
    }

    void StreamController::onStreamStateChanged(Stream::StateChange)
    {
        // May run on a stream thread, hence two posts instead of direct calls.
        postButtonStateRefresh(this);
        postQualityRefresh(this);
    }

    void StreamController::init()
    {
        m_spinner = new GifIcon(m_ui->spinnerIcon, ":/icons/32/LoadingSpinner.gif", this);
        m_spinner->hide();
        {
            StreamSettings settings;
            m_timeoutMs = settings.streamInactivityTimeout.value();
        }
        for (GUI::QualityBarOverlay* bar : allTrackingQualityOverlays())
            bar->scalarBar().setTimeoutInterval(m_timeoutMs);
        // Repeats the selection for the constructor's streams, now that quality bars and the
        // scroll bar can be set up. The argument is a copy, because the callee clears m_streams
        // before it reads the list.
        if (!m_streams.empty())
            onSelectedDataChanged(DataList(std::vector<Data*>(m_streams.begin(), m_streams.end())));

        // The disabled pause button shows the icon's shape in grey.
        QPixmap grey(":/PlaybackPause.png");
        {
            // The inner block ends the painter before the pixmap is handed to the icon.
            QPainter painter(&grey);
            // SourceIn takes the colour from the fill and the alpha from the pixmap, so
            // transparent pixels stay transparent.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(grey.rect(), QColor(96, 96, 96));
        }
        QIcon pauseIcon = m_ui->pauseResumeButton->icon();
        pauseIcon.addPixmap(grey, QIcon::Disabled, QIcon::Off);
        m_ui->pauseResumeButton->setIcon(pauseIcon);

        // Needed for an empty stream list, where the selection step above was skipped.
        updateButtonState();

        if (MainWindowBase* window = mainWindow())
        {
            m_removedConnection = connect(&window->dataModel(), &DataModel::dataAboutToBeRemoved, this,
                                          &StreamController::onDataDeleting);
            m_addedConnection =
                connect(&window->dataModel(), &DataModel::dataAdded, this, &StreamController::onDataAdded);
        }
        {
            Settings settings;
            // Follows the selection step, which may have created the bars that this mode is
            // applied to.
            setTrackingQualityBarVisibilityMode(settings.scalarBarRenderMode.value());
        }
    }

    void StreamController::onSelectedDataChanged(const DataList& selection)
    {
        // All frame connections are dropped and made anew, so a stream that stays selected is not
        // connected twice. State connections are left alone: a deselected stream keeps its own.
        for (Stream* stream : m_streams)
            disconnectSignalsSelectedData(stream);
        m_streams.clear();
        for (Stream* stream : extractDataType<Stream>(selection))
        {
            m_streams.push_back(stream);
            connectSignalsSelectedData(stream);
            // A stream selected later must refresh the widget as well.
            connectStateSignal(stream);
        }

        bool anyTracking = false;
        for (Stream* stream : m_streams)
            if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
            {
                anyTracking = true;
                // Seeds the id, so the main instrument can be marked before any change of it is
                // signalled.
                setMainInstrumentOf(stream, tracking->mainInstrumentId());
            }
        // A missing bar is created even when no tracking stream is selected; it is then simply
        // hidden.
        for (GUI::View* view : views())
            if (GUI::QualityBarOverlay* bar = trackingQualityOverlay(view, true))
                bar->setVisible(anyTracking);

        if (MainWindowBase* window = mainWindow())
        {
            // One second of frames per page for a video file; a file without a frame rate keeps the default.
            int pageStep = 10;
            // The rate is rounded up, so 29.97 gives 30 and 0.5 gives 1, not 0. The cap of 1e6
            // keeps the conversion within the range of int.
            if (m_streams.size() == 1)
                if (auto* file = dynamic_cast<VideoFileStream*>(m_streams.front()); file && file->fps() > 0.0)
                    pageStep = static_cast<int>(std::ceil(std::min(file->fps(), 1e6)));
            window->selectionScrollBar()->setPageStep(pageStep);
        }
        updateButtonState();
    }

    void StreamController::updateButtonState()
    {
        // Stands before the check for an empty selection because streams that are not selected
        // report their state changes too, and the data widget is repainted for those as well.
        if (MainWindowBase* window = mainWindow())
            window->dataWidget().repaint();
        Ui::StreamControllerWidget& ui = *m_ui;
        if (m_streams.empty())
        {
            for (QToolButton* b : {ui.pauseResumeButton, ui.startStopButton, ui.openCloseButton, ui.recordButton})
                b->setEnabled(false);
            ui.statusLabel->setText("");
            if (m_spinner)
                m_spinner->hide();
            return;
        }
        std::vector<Stream::State> states;
        // One snapshot of the states serves the checks below, as a stream thread may change a
        // state in the meantime.
        for (Stream* stream : m_streams)
            states.push_back(stream->currentState());
        const Stream::State first = states.front();
        const bool anyTransition = std::any_of(states.begin(), states.end(), isTransitional);
        if (m_spinner)
        {
            if (anyTransition)
                m_spinner->show();
            else
                m_spinner->hide();
        }
        const bool noTransition = !anyTransition;
        // With differing states no single label or button action fits them all, so the row is
        // disabled until they agree.
        if (std::any_of(states.begin(), states.end(), [&](Stream::State s) { return s != first; }))
        {
            ui.statusLabel->setText(tr("multiple"));
            for (QToolButton* b : {ui.pauseResumeButton, ui.startStopButton, ui.openCloseButton, ui.recordButton})
                b->setEnabled(false);
            return;
        }

        // True only until the text is first replaced, so the measuring is done once and not on
        // each refresh.
        if (ui.statusLabel->text() == "Status")
        {
            // Wide enough for the longest state name, so the row does not jump while states change.
            ui.statusLabel->setText("Stopping");
            ui.statusLabel->setMinimumWidth(ui.statusLabel->sizeHint().width() + 1);
        }
        ui.statusLabel->setText(tr(Stream::stateToString(first).c_str()));

        // One stream that cannot pause is enough to disable the button for the whole selection.
        bool pausing = true;
        for (Stream* stream : m_streams)
            if (!stream->supportsPausing())
            {
                pausing = false;
                break;
            }
        const bool firstRunningOrPaused = m_streams.front()->isStateOneOf({Stream::Running, Stream::Paused});

        QToolButton* startStop = ui.startStopButton;
        startStop->setEnabled(noTransition);
        {
            // Keeps setChecked() from emitting toggled. blockSignals() returns the previous
            // setting, which is restored at the end instead of assuming it was off.
            const bool blocked = startStop->blockSignals(true);
            const bool running = first == Stream::Running;
            setIconOnce(startStop, running ? stopIcon() : playIcon());
            setToolTipOnce(startStop, running ? "Stop" : "Start");
            startStop->setCheckable(true);
            startStop->setChecked(firstRunningOrPaused);
            startStop->blockSignals(blocked);
        }

        QToolButton* pause = ui.pauseResumeButton;
        pause->setEnabled(pausing && firstRunningOrPaused);
        setToolTipOnce(pause, !pausing ? "Pausing not supported" : (first == Stream::Paused ? "Resume" : "Pause"));
        QtHelpers::setSilent(pause, first == Stream::Paused);

        QToolButton* openClose = ui.openCloseButton;
        openClose->setEnabled(noTransition);
        {
            const bool blocked = openClose->blockSignals(true);
            setToolTipOnce(openClose, first != Stream::Closed ? "Close" : "Open");
            setIconOnce(openClose, ioIcon());
            openClose->setCheckable(true);
            openClose->setChecked(first != Stream::Closed);
            openClose->blockSignals(blocked);
        }

        // The branches for no streams and for mixed states disable this button, so it has to be
        // enabled again here, even during a transition.
        ui.recordButton->setEnabled(true);
    }

    // Gives the states in the order of m_streams, or nothing if no stream is selected or one is in
    // transition. The handlers need this although the buttons get disabled: that refresh is
    // queued, so a click can arrive before it. `command` only names the action in the log.
    std::optional<std::vector<Stream::State>> StreamController::statesOutsideTransition(const char* command) const
    {
        if (m_streams.empty())
            return std::nullopt;
        std::vector<Stream::State> states;
        for (Stream* stream : m_streams)
            states.push_back(stream->currentState());
        if (std::any_of(states.begin(), states.end(), isTransitional))
        {
            VELTRANO_LOG(4, "", "Can't " << command << " stream during a state transition");
            return std::nullopt;
        }
        return states;
    }

    void StreamController::onStartStop()
    {
        const std::optional<std::vector<Stream::State>> states = statesOutsideTransition("start/stop");
        if (!states)
            return;
        // Stops only if all streams run. Otherwise the click means start, and a paused stream is
        // resumed instead of started.
        if (std::all_of(states->begin(), states->end(), [](Stream::State s) { return s == Stream::Running; }))
        {
            for (Stream* stream : m_streams)
            {
                (void)stream->stopAsync();
                stream->reset();
            }
            return;
        }
        for (Stream* stream : m_streams)
        {
            if (stream->currentState() == Stream::Paused)
                (void)stream->resumeAsync();
            else
                (void)stream->startAsync();
        }
    }

    void StreamController::onPauseResume()
    {
        const std::optional<std::vector<Stream::State>> states = statesOutsideTransition("pause/resume");
        if (!states)
            return;
        if (std::any_of(states->begin(), states->end(),
                        [](Stream::State s) { return s != Stream::Running && s != Stream::Paused; }))
        {
            VELTRANO_LOG(4, "", "Can't pause/resume a stream which is not running or paused");
            return;
        }
        // Resumes only if all are paused: one running and one paused stream both get pauseAsync(),
        // which brings them to a common state.
        const bool allPaused =
            std::all_of(states->begin(), states->end(), [](Stream::State s) { return s == Stream::Paused; });
        for (Stream* stream : m_streams)
        {
            if (allPaused)
                (void)stream->resumeAsync();
            else
                (void)stream->pauseAsync();
        }
    }

    void StreamController::onOpenClose()
    {
        const std::optional<std::vector<Stream::State>> states = statesOutsideTransition("open/close");
        if (!states)
            return;
        // Opens only if all are closed; a mixed selection is closed as a whole.
        const bool allClosed =
            std::all_of(states->begin(), states->end(), [](Stream::State s) { return s == Stream::Closed; });
        for (Stream* stream : m_streams)
        {
            if (allClosed)
                (void)stream->openAsync();
            else
                (void)stream->closeAsync();
        }
    }

    void StreamController::onRecord()
    {
        const DataList selected(std::vector<Data*>(m_streams.begin(), m_streams.end()));
        MainWindowBase* window = mainWindow();
        // Tells whether the algorithm could be made, which decides if the next recorder is tried.
        // The window takes ownership; without a window the algorithm is destroyed on return and
        // still counts as made.
        auto handOver = [&](std::unique_ptr<Algorithm> algorithm) {
            if (!algorithm)
                return false;
            if (window)
                window->addAlgorithm(std::move(algorithm));
            return true;
        };
        // One ultrasound image stream is enough to prefer the sweep recorder, which then receives
        // the whole selection. If it cannot be made, the general recorder is tried.
        const bool ultrasound2d = std::any_of(m_streams.begin(), m_streams.end(), [](Stream* s) {
            return dynamic_cast<ImageStream*>(s) && s->modality() == Data::MODALITY_ULTRASOUND &&
                   s->kind() == Data::KIND_IMAGE;
        });
        if (ultrasound2d && handOver(FactoryRegistry::get().instantiateAlgorithm("Quendrix.USSweepRecorder", selected)))
            return;
        if (handOver(FactoryRegistry::get().instantiateAlgorithm("Stream.StreamRecorder", selected)))
            return;
        VELTRANO_LOG(4, "", "Could not create stream recording algorithm!");
    }

    void StreamController::updateStatusBar(QString text)
    {
        if (MainWindowBase* window = mainWindow())
            window->showStatusMessage(text.toStdString());
    }

    void StreamController::onDataDeleting(Data* data)
    {
        auto* stream = dynamic_cast<Stream*>(data);
        if (!stream)
            return;
        // The connections end before the lock is taken: a callback still running may need m_mutex
        // to finish. Ending them first also keeps a late frame from putting the stream back into
        // the maps erased below.
        disconnectSignalsSelectedData(stream);
        auto state = m_stateConnections.find(stream);
        if (state != m_stateConnections.end())
        {
            state->second->disconnect();
            m_stateConnections.erase(state);
        }
        m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
        // A later stream may be allocated at the same address: it must not inherit this one's frame.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastFrames.erase(stream);
        m_mainInstruments.erase(stream);
    }

    void StreamController::onDataAdded(Data* data)
    {
        // Only the state is followed from here on; frames are connected once the stream is
        // selected.
        if (auto* stream = dynamic_cast<Stream*>(data))
            connectStateSignal(stream);
    }

    // ---- quality bars ------------------------------------------------------------------------------------

    std::vector<GUI::View*> StreamController::views() const
    {
        std::vector<GUI::View*> out;
        MainWindowBase* window = mainWindow();
        DisplayWidgetMulti* display = window ? window->display() : nullptr;
        if (!display)
            return out;
        // The count is not asked for: the first index without a view ends the loop, so views are
        // expected without gaps.
        for (int i = 0; display->view2D(i); ++i)
            out.push_back(display->view2D(i));
        for (int i = 0; display->view3D(i); ++i)
            out.push_back(display->view3D(i));
        return out;
    }

    // Returns the view's first quality bar. With `create` a missing one is added and the view
    // takes ownership; the cast relies on addOverlay() returning the overlay it was given.
    GUI::QualityBarOverlay* StreamController::trackingQualityOverlay(GUI::View* view, bool create)
    {
        if (!view)
            return nullptr;
        for (GUI::ViewOverlay* overlay : view->overlays())
            if (auto* bar = dynamic_cast<GUI::QualityBarOverlay*>(overlay))
                return bar;
        if (!create)
            return nullptr;
        return static_cast<GUI::QualityBarOverlay*>(
            view->addOverlay(std::make_unique<GUI::QualityBarOverlay>(), 0, 0));
    }

    std::vector<GUI::QualityBarOverlay*> StreamController::allTrackingQualityOverlays() const
    {
        std::vector<GUI::QualityBarOverlay*> out;
        for (GUI::View* view : views())
            for (GUI::ViewOverlay* overlay : view->overlays())
                if (auto* bar = dynamic_cast<GUI::QualityBarOverlay*>(overlay))
                {
                    out.push_back(bar);
                    // One bar per view, the same one trackingQualityOverlay() finds.
                    break;
                }
        return out;
    }

    void StreamController::setTrackingQualityBarVisibilityMode(int mode)
    {
        // Kept even if there is no bar yet, since updateQualityOverlay() checks it before doing
        // any work.
        m_renderMode = mode;
        for (GUI::QualityBarOverlay* bar : allTrackingQualityOverlays())
            bar->setRenderMode(static_cast<GlScalarBarOverlay::RenderMode>(mode));
    }

    // The caller must hold m_mutex. Locking here would deadlock, as updateQualityOverlay() already
    // holds this non-recursive mutex when it calls. Even a read needs the lock, because operator[]
    // inserts an empty id for an unknown stream.
    std::string StreamController::mainInstrumentOf(Stream* stream)
    {
        return m_mainInstruments[stream];
    }

    void StreamController::setMainInstrumentOf(Stream* stream, const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mainInstruments[stream] = id;
    }

    void StreamController::onNewStreamData(std::shared_ptr<const StreamData> frame)
    {
        if (!frame)
            return;
        // Read before the frame is moved into the map, where the stream serves as its key.
        Stream* stream = frame->stream();
        if (!stream || stream->kind() != Data::KIND_TRACKING_STREAM ||
            !dynamic_cast<const TrackingStreamData*>(frame.get()))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the newest frame per stream is kept. If several arrive before the GUI thread gets
        // to its refresh, the earlier ones are never drawn.
        m_lastFrames[stream] = std::move(frame);
        postQualityRefresh(this);
    }

    void StreamController::updateQualityOverlay()
    {
        if (m_streams.empty() || m_renderMode > 2)
            return;
        std::vector<Stream*> tracking;
        for (Stream* stream : m_streams)
            if (dynamic_cast<TrackingStream*>(stream))
                tracking.push_back(stream);
        if (tracking.empty())
            return;
        const int64_t nowMs = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() /
                              1000;
        const std::vector<GUI::QualityBarOverlay*> bars = allTrackingQualityOverlays();
        int count = 0;
        for (Stream* stream : tracking)
        {
            const Stream::State state = stream->currentState();
            // Held while this stream's bars are filled: `frame` is a bare pointer into the map
            // entry, and onNewStreamData() could otherwise replace and free it. The lock is
            // released between streams.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = m_lastFrames.find(stream);
            if (found == m_lastFrames.end() || !found->second)
                continue;
            // The static cast holds because onNewStreamData() stores nothing but frames that
            // passed the dynamic check for this type.
            const auto* frame = static_cast<const TrackingStreamData*>(found->second.get());
            const uint64_t arrival = frame->timestampArrival();
            // A frame counts as fresh while its age in milliseconds is below the timeout: with a
            // timeout of 2000, an arrival 1500 ago is active and one 2000 ago is not. An arrival
            // time of 0 skips the age check.
            const bool active =
                state == Stream::Running &&
                (arrival == 0 || static_cast<int32_t>(nowMs - static_cast<int64_t>(arrival)) < m_timeoutMs);
            const std::vector<TrackingInstrument> instruments = frame->instruments();
            const std::string mainId = mainInstrumentOf(stream);
            const int n = static_cast<int>(instruments.size());
            for (GUI::QualityBarOverlay* bar : bars)
            {
                GlScalarBarOverlay& scalar = bar->scalarBar();
                // Each stream's instruments follow those of the streams before it. With 2 and then
                // 3 instruments, the first stream fills bars 0 and 1, and the second raises the
                // number to 5 and fills 2 to 4. A stream without a frame takes no bars.
                scalar.setNumBars(count + n);
                for (int i = 0; i < n; ++i)
                {
                    const TrackingInstrument& instrument = instruments[static_cast<size_t>(i)];
                    const std::string label =
                        instrument.id.ID() == mainId ? "(M):" + instrument.id.name() : instrument.id.name();
                    scalar.setBarValue(count + i, label, instrument.quality, {0.0, 1.0}, instrument.active && active);
                }
            }
            count += n;
        }
        for (GUI::QualityBarOverlay* bar : bars)
        {
            GlScalarBarOverlay& scalar = bar->scalarBar();
            const int mode = scalar.renderMode();
            if ((tracking.size() >= 2 && mode == 1) || ((mode == 1 || mode == 2) && count > 3))
            {
                // Asking for one bar more and then the right number makes the count really change,
                // though it already equals `count`: with 4 bars it goes to 5 and back to 4. This
                // is done in mode 1 with two or more tracking streams, and in modes 1 and 2 with
                // more than three bars.
                scalar.setNumBars(count + 1);
                scalar.setNumBars(count);
            }
            bar->requestRepaint();
        }
        if (MainWindowBase* window = mainWindow())
            if (DisplayWidgetMulti* display = window->display())
                display->update();
    }
} // namespace Veltrano
