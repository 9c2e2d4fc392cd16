// AlgorithmController: the host's interface of the panel that drives one algorithm. The host asks the
// controller factories for one when it creates an algorithm, places it in its main window (setMainWindow)
// and then calls init() once, on the GUI thread. The controller does not own its algorithm; the main window
// owns both and destroys the controller first. Concrete controllers are usually Qt widgets as well.
#pragma once

#include "Host/signal/SignalReceiver.h"

#include <string>
#include <vector>

namespace Veltrano
{
    class Algorithm;
    class MainWindowBase;

    class AlgorithmController : public SignalReceiver
    {
    public:
        explicit AlgorithmController(Algorithm* algorithm) : m_algorithm(algorithm) {}
        AlgorithmController(const AlgorithmController&) = delete;
        AlgorithmController& operator=(const AlgorithmController&) = delete;
        ~AlgorithmController() override;

        // Builds the panel; called once, after the controller was placed in the main window. May throw: the
        // host catches at its boundary.
        virtual void init() = 0;
        // The panel's title; empty by default.
        virtual std::string title() const;
        // Brings the panel up to date with its algorithm; nothing by default.
        virtual void updateWidget();
        // Where the main window may place the panel: 0 a free-standing window, 1 to 3 the window's docks.
        // The default is 1, 2 and 3; preferredLocation() is 1.
        virtual std::vector<int> supportedLocations() const;
        virtual int preferredLocation() const;

        // Asks the main window to close this controller's algorithm, and with it this controller, once control
        // is back in the event loop (so a slot of the controller may ask). The flag is passed on to the main
        // window. Nothing happens before the controller was placed.
        void closeAlgorithm(bool flag);

        Algorithm* algorithm() const { return m_algorithm; }
        // Null until the host placed the controller.
        MainWindowBase* mainWindow() const { return m_mainWindow; }
        void setMainWindow(MainWindowBase* window) { m_mainWindow = window; }

    private:
        Algorithm* m_algorithm;
        MainWindowBase* m_mainWindow = nullptr;
    };
} // namespace Veltrano
