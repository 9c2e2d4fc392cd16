// MainWindowBase: the host's main window as plug-ins see it: the data model, the algorithms the user started
// and the controller panels placed for them. It owns all three. On destruction the data model goes first
// (its items are removed and destroyed), then the controllers, then the algorithms. GUI thread only.
// The window asks no factory itself: whoever creates a controller (the host application) places it here.
#pragma once

#include <memory>
#include <vector>

namespace Veltrano
{
    class Algorithm;
    class AlgorithmController;
    class ApplicationController;
    class DataModel;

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
        // Takes ownership and makes this window the controller's main window; returns the controller.
        AlgorithmController* addController(std::unique_ptr<AlgorithmController> controller);

        // Closes an algorithm the window owns: its controllers and then the algorithm are destroyed once
        // control is back in the event loop, so that the controller asking (from one of its slots) is not
        // destroyed under it. A later call for the same algorithm, or one for an algorithm the window does not
        // own, does nothing. The flag is the controller's (AlgorithmController::closeAlgorithm); the stand-in
        // has no use for it yet. Needs a Qt event loop on the GUI thread.
        virtual void closeAlgorithm(Algorithm* algorithm, bool flag);

        const std::vector<std::unique_ptr<Algorithm>>& algorithms() const { return m_algorithms; }
        const std::vector<std::unique_ptr<AlgorithmController>>& controllers() const { return m_controllers; }

        // Null when the window was built without one.
        ApplicationController* applicationController() const { return m_applicationController; }

    private:
        ApplicationController* m_applicationController;
        std::unique_ptr<DataModel> m_dataModel;
        std::vector<std::unique_ptr<AlgorithmController>> m_controllers;
        std::vector<std::unique_ptr<Algorithm>> m_algorithms;
        // Expires with the window, so that a queued close of a destroyed window does nothing.
        std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    };
} // namespace Veltrano
