// MainWindowBase: the host's main window as plug-ins see it: the data model, the algorithms the user started,
// the controller panels placed for them (algorithm and data controllers) and the top-level widget that shows
// them. It owns all of them. On destruction the data controllers go first, then the algorithm controllers
// (their notifications cut first), then the algorithms, each newest first, then the data model with its
// items, then the widget: nothing that may still hold a stream outlives the model that owns it. GUI thread
// only, except reportWrittenFile. The window asks no factory itself: whoever creates a controller (the host
// application) places it here.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QWidget;

namespace Veltrano
{
    class Algorithm;
    class AlgorithmController;
    class ApplicationController;
    class DataController;
    class DataModel;
    class DisplayWidgetMulti;
    class SignalConnection;

    class MainWindowBase
    {
    public:
        explicit MainWindowBase(ApplicationController* applicationController = nullptr);
        MainWindowBase(const MainWindowBase&) = delete;
        MainWindowBase& operator=(const MainWindowBase&) = delete;
        virtual ~MainWindowBase();

        DataModel& dataModel() { return *m_dataModel; }

        // Takes ownership; returns the algorithm. Null is ignored.
        Algorithm* addAlgorithm(std::unique_ptr<Algorithm> algorithm);
        // Takes ownership, makes this window the controller's main window and connects the algorithm's output-
        // and parameters-changed signals to the controller's notifications (they may then run on any thread
        // that emits them). Returns the controller. Null is ignored. Call init() afterwards.
        AlgorithmController* addController(std::unique_ptr<AlgorithmController> controller);

        // Takes ownership and makes this window the controller's main window; returns it. Null is ignored.
        // Call init() afterwards.
        DataController* addDataController(std::unique_ptr<DataController> controller);

        // Closes an algorithm the window owns: its controllers and then the algorithm are destroyed once
        // control is back in the event loop, so that the controller asking (from one of its slots) is not
        // destroyed under it. A later call for the same algorithm, or one for an algorithm the window does not
        // own, does nothing. The flag is the controller's (AlgorithmController::closeAlgorithm); the stand-in
        // has no use for it yet. Needs a Qt event loop on the GUI thread.
        virtual void closeAlgorithm(Algorithm* algorithm, bool flag);

        const std::vector<std::unique_ptr<Algorithm>>& algorithms() const { return m_algorithms; }
        const std::vector<std::unique_ptr<DataController>>& dataControllers() const { return m_dataControllers; }

        // A file that an algorithm (or other code, `by` null) finished writing, for the host's report. Any
        // thread.
        struct WrittenFile
        {
            std::string path;
            const Algorithm* by = nullptr;
        };
        void reportWrittenFile(const std::string& path, const Algorithm* by = nullptr);
        std::vector<WrittenFile> writtenFiles() const;
        const std::vector<std::unique_ptr<AlgorithmController>>& controllers() const { return m_controllers; }

        // Null when the window was built without one.
        ApplicationController* applicationController() const { return m_applicationController; }

        // The top-level widget of the window, created on first use (a QApplication must exist by then) with the
        // display (one 2D and one 3D view) in it. Views and panels are placed into it; screenshots grab it.
        QWidget* window();
        // The display widget with the views; null while the window has none. Not owned: it lives in window().
        DisplayWidgetMulti* display() const { return m_display; }
        void setDisplay(DisplayWidgetMulti* display) { m_display = display; }

    private:
        ApplicationController* m_applicationController;
        std::unique_ptr<DataModel> m_dataModel;
        std::vector<std::unique_ptr<AlgorithmController>> m_controllers;
        // The notification connections of m_controllers, index by index.
        std::vector<std::vector<std::shared_ptr<SignalConnection>>> m_notifications;
        std::vector<std::unique_ptr<Algorithm>> m_algorithms;
        std::vector<std::unique_ptr<DataController>> m_dataControllers;
        mutable std::mutex m_filesMutex;
        std::vector<WrittenFile> m_writtenFiles; // guarded by m_filesMutex
        std::unique_ptr<QWidget> m_window;
        DisplayWidgetMulti* m_display = nullptr;
        // Expires with the window, so that a queued close of a destroyed window does nothing.
        std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    };
} // namespace Veltrano
