// ApplicationController: the host application's interface that plug-ins may receive at start-up
// (PluginBase::setApplicationController) and that a main window hands out (applicationController()). The
// stand-in records the algorithms registered with it (the host lists them for undo and workspaces), each
// update of a registration and each file it was asked to open. GUI thread.
#pragma once

#include <string>
#include <vector>

namespace Veltrano
{
    class Algorithm;
    class MainWindowBase;

    class ApplicationController
    {
    public:
        ApplicationController() = default;
        ApplicationController(const ApplicationController&) = delete;
        ApplicationController& operator=(const ApplicationController&) = delete;
        virtual ~ApplicationController();

        virtual void registerAlgorithm(Algorithm* algorithm);
        virtual void updateRegisteredAlgorithm(Algorithm* algorithm);

        // Opens a file as the host's File > Open does: a native data file (".vlo") is read and its items join the
        // main window's data model. False, with one error line (category "ApplicationController"), without a
        // main window, for another kind of file or when the file cannot be read; the model is then unchanged.
        virtual bool openFile(const std::string& path);
        // Every path openFile was called with, in order.
        const std::vector<std::string>& openedFiles() const { return m_opened; }

        // The window whose data model openFile fills; a main window built on this controller sets itself, and
        // clears itself when it goes.
        void setMainWindow(MainWindowBase* window) { m_mainWindow = window; }
        MainWindowBase* mainWindow() const { return m_mainWindow; }

        // Every registration and every update, in call order (an algorithm may appear more than once).
        const std::vector<Algorithm*>& registeredAlgorithms() const { return m_registered; }
        const std::vector<Algorithm*>& updatedAlgorithms() const { return m_updated; }

    private:
        std::vector<Algorithm*> m_registered;
        std::vector<Algorithm*> m_updated;
        std::vector<std::string> m_opened;
        MainWindowBase* m_mainWindow = nullptr;
    };
} // namespace Veltrano
