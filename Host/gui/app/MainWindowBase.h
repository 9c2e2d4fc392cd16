// MainWindowBase: the host's main window as plug-ins see it: the data model, the algorithms the user started,
// the controller panels placed for them (algorithm and data controllers) and the top-level widget that shows
// them. It owns all of them. On destruction the data controllers go first, then the algorithm controllers
// (their notifications cut first), then the algorithms, each newest first, then the data model with its
// items, then the widget: nothing that may still hold a stream outlives the model that owns it. An item that
// leaves the model meanwhile (a controller deleting the stream it opened) closes at once the algorithms on it
// that do not survive its deletion, as it does at any other time. GUI thread only, except reportWrittenFile and
// reportFailedFile. The window asks no factory itself: whoever creates a controller (the host application)
// places it here.
#pragma once

#include "Host/config/Properties.h"
#include "Host/data/DataList.h"

#include <QPointer>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QScrollArea;
class QScrollBar;
class QWidget;

namespace Veltrano
{
    class Algorithm;
    class AlgorithmController;
    class ApplicationController;
    class DataController;
    class DataModel;
    class DataWidget;
    class DisplayWidgetMulti;
    class SignalConnection;

    class Progress;

    class MainWindowBase
    {
    public:
        explicit MainWindowBase(ApplicationController* applicationController = nullptr);
        MainWindowBase(const MainWindowBase&) = delete;
        MainWindowBase& operator=(const MainWindowBase&) = delete;
        virtual ~MainWindowBase();

        DataModel& dataModel() { return *m_dataModel; }

        // Takes ownership and installs the algorithm's file report (reportWrittenFile, reportFailedFile, by the
        // algorithm); returns the algorithm. Null is ignored.
        Algorithm* addAlgorithm(std::unique_ptr<Algorithm> algorithm);
        // Takes ownership, makes this window the controller's main window and connects the algorithm's output-
        // and parameters-changed signals to the controller's notifications (they may then run on any thread
        // that emits them). Returns the controller. Null is ignored. Call init() afterwards.
        AlgorithmController* addController(std::unique_ptr<AlgorithmController> controller);

        // Places a controller that someone else owns (a panel embedding another's): makes this window its main
        // window, gives it a DefaultControllerDecorator when it has no decorator, connects the algorithm's
        // notifications as addController does and calls init() once. The stand-in draws no frame around it.
        // Null, or a controller already placed, is ignored.
        void placeController(AlgorithmController* controller);
        // Cuts the notifications of a placed controller and forgets it (the owner destroys it afterwards);
        // anything else is ignored. Also while the window is being destroyed.
        void removeController(AlgorithmController* controller);
        // The placed controllers, in placement order.
        std::vector<AlgorithmController*> placedControllers() const;

        // Takes ownership and makes this window the controller's main window; returns it. Null is ignored.
        // Call init() afterwards.
        DataController* addDataController(std::unique_ptr<DataController> controller);

        // Closes an algorithm the window owns: its controllers and then the algorithm are destroyed once
        // control is back in the event loop, so that the controller asking (from one of its slots) is not
        // destroyed under it. A later call for the same algorithm, or one for an algorithm the window does not
        // own, does nothing; so does every call while the window itself is being destroyed (controllers may
        // ask from their destructors then). The flags (`accepted`: the user confirmed the algorithm's dialog)
        // are recorded for the host's report. Null is ignored. Needs a Qt event loop on the GUI thread.
        virtual void closeAlgorithm(Algorithm* algorithm, bool flag, bool secondFlag = false, bool accepted = false);
        struct CloseRequest
        {
            Algorithm* algorithm = nullptr;
            bool flag = false;
            bool secondFlag = false;
            bool accepted = false;
        };
        // Every non-null call of closeAlgorithm, in order.
        const std::vector<CloseRequest>& closeRequests() const { return m_closeRequests; }

        // The list of the data model's items.
        DataWidget& dataWidget() { return *m_dataWidget; }

        // The user's selection of data items; selecting tells every placed controller (data controllers and
        // algorithm controllers), in placement order. Items leaving the data model leave the selection.
        void selectData(const DataList& selection);
        const DataList& selectedData() const { return m_selection; }

        // The message shown in the window's status bar, with its display time (0: until replaced).
        void showStatusMessage(const std::string& message, int timeoutMs = 0);
        const std::string& statusMessage() const { return m_statusMessage; }
        // Every message shown, in order.
        const std::vector<std::string>& statusMessages() const { return m_statusMessages; }

        // The scroll bar of the window's selection list, created on first use.
        QScrollBar* selectionScrollBar();

        const std::vector<std::unique_ptr<Algorithm>>& algorithms() const { return m_algorithms; }
        const std::vector<std::unique_ptr<DataController>>& dataControllers() const { return m_dataControllers; }

        // A file that an algorithm (or other code, `by` null) finished writing, for the host's report; the same
        // path and writer told again count once. Any thread. An algorithm the window takes tells its own files
        // here (Algorithm::setFileReport); `by` names the algorithm that owns the file (a recording a multiple
        // recorder started is that recorder's, whichever panel stopped it).
        struct WrittenFile
        {
            std::string path;
            const Algorithm* by = nullptr;
            // What the report says of it besides (empty: nothing).
            std::string note;
        };
        void reportWrittenFile(const std::string& path, const Algorithm* by = nullptr);
        // Sets the note of a file told of as written (reportWrittenFile) by `by`.
        void noteWrittenFile(const std::string& path, const std::string& note, const Algorithm* by = nullptr);
        std::vector<WrittenFile> writtenFiles() const;
        // A file that an algorithm (or other code) meant to write and could not, with the reason, for the host's
        // report: the job fails. `keptFrames` -1: nothing of it is left; otherwise it stays on disk as it was cut,
        // holding that many frames a reader gets. Any thread.
        struct FailedFile
        {
            std::string path;
            std::string reason;
            const Algorithm* by = nullptr;
            long long keptFrames = -1;
        };
        void reportFailedFile(const std::string& path, const std::string& reason, const Algorithm* by = nullptr,
                              long long keptFrames = -1);
        std::vector<FailedFile> failedFiles() const;
        const std::vector<std::unique_ptr<AlgorithmController>>& controllers() const { return m_controllers; }

        // Adds an entry to the host's list of recently opened sources: the full id of the algorithm that read it,
        // what the user sees of it (a file path, or the algorithm's name for a device) and the algorithm's
        // configuration to read it again with. The stand-in only records the entries, for the host's report.
        struct RecentFile
        {
            std::string algorithmId;
            std::string name;
            Properties config;
        };
        void addRecentFile(const std::string& algorithmId, const std::string& name, const Properties& config);
        // Every entry added, in order.
        const std::vector<RecentFile>& recentFiles() const { return m_recentFiles; }

        // Null when the window was built without one.
        ApplicationController* applicationController() const { return m_applicationController; }

        // The top-level widget of the window, created on first use (a QApplication must exist by then) with the
        // display (one 2D and one 3D view) in it. Views and panels are placed into it; screenshots grab it.
        QWidget* window();
        // Shows a placed controller's panel in the window's panel column, beside the display, under its title
        // (none when empty), as the host's docks would; the column appears with its first panel. The panel's
        // owner still destroys it, which takes it and its title out of the column; a panel that outlives the
        // window is handed back out of it, not destroyed with it. Null, or a panel already in the column, is
        // ignored.
        void dockPanel(QWidget* panel, const std::string& title);
        // The display widget with the views; null while the window has none. Not owned: it lives in window().
        DisplayWidgetMulti* display() const { return m_display; }
        void setDisplay(DisplayWidgetMulti* display) { m_display = display; }

        // The algorithms of algorithms() open on the data object: those created for a data list holding it
        // (factoryInfo().data), in the order added. Null gives none.
        std::vector<Algorithm*> algorithmsOpenOn(const Data* data) const;

        // The window's progress display; null when it has none. A window has one from the start; replacing it
        // (null takes it away) leaves the tasks of the old display harmless.
        Progress* progress() const { return m_progress.get(); }
        void setProgress(std::unique_ptr<Progress> progress);

    private:
        // Destroys an owned algorithm now, its controllers first; others are ignored.
        void closeNow(Algorithm* algorithm);
        // Before `data` leaves the data model: closes, at once, every algorithm created on a list holding it
        // that does not survive its deletion (Algorithm::survivesDataDeletion), so none is left pointing at it.
        void closeAlgorithmsOn(const Data* data);

        ApplicationController* m_applicationController;
        bool m_destroying = false;
        std::vector<CloseRequest> m_closeRequests;
        DataList m_selection;
        std::string m_statusMessage;
        std::vector<std::string> m_statusMessages;
        std::unique_ptr<QScrollBar> m_selectionScrollBar;
        std::unique_ptr<DataModel> m_dataModel;
        std::unique_ptr<DataWidget> m_dataWidget;
        std::vector<std::unique_ptr<AlgorithmController>> m_controllers;
        // The notification connections of m_controllers, index by index.
        std::vector<std::vector<std::shared_ptr<SignalConnection>>> m_notifications;
        std::vector<std::unique_ptr<Algorithm>> m_algorithms;
        struct Placed
        {
            AlgorithmController* controller;
            std::vector<std::shared_ptr<SignalConnection>> notifications;
        };
        std::vector<Placed> m_placed;
        std::vector<std::unique_ptr<DataController>> m_dataControllers;
        mutable std::mutex m_filesMutex;
        std::vector<WrittenFile> m_writtenFiles; // guarded by m_filesMutex
        std::vector<FailedFile> m_failedFiles;   // guarded by m_filesMutex
        std::vector<RecentFile> m_recentFiles;
        std::unique_ptr<QWidget> m_window;
        DisplayWidgetMulti* m_display = nullptr;
        // The panel column, a scroll area beside the display; null until the first panel.
        QScrollArea* m_panelColumn = nullptr;
        // The panels in the column; each pointer turns null when its panel is destroyed (whatever connections
        // the panel cut before).
        std::vector<QPointer<QWidget>> m_dockedPanels;
        // Expires with the window, so that a queued close of a destroyed window does nothing.
        std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
        std::unique_ptr<Progress> m_progress;
    };
} // namespace Veltrano
