// AlgorithmController: the host's interface of the panel that drives one algorithm. The host asks the
// controller factories for one when it creates an algorithm, places it in its main window (which connects the
// two notifications below) and then calls init() once, on the GUI thread. The controller does not own its
// algorithm; the main window owns both, cuts the notifications and destroys the controller before the
// algorithm. Concrete controllers are usually Qt widgets as well.
// Never connect the notifications in a constructor: the object is not complete yet, and a stream thread could
// call into it.
#pragma once

#include "Host/data/DataList.h"
#include "Host/data/OwningDataList.h"
#include "Host/gui/controller/ControllerDecorator.h"
#include "Host/signal/SignalReceiver.h"

#include <memory>
#include <string>
#include <vector>

namespace Veltrano
{
    class Algorithm;
    class DisplayWidgetMulti;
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
        // Where the main window may place the panel: 0 a free-standing window, 1 to 3 the window's docks.
        // The default is 1, 2 and 3; preferredLocation() is 1.
        virtual std::vector<int> supportedLocations() const;
        virtual int preferredLocation() const;

        // Asks the main window to close this controller's algorithm, and with it this controller, once control
        // is back in the event loop (so a slot of the controller may ask). The flag is passed on to the main
        // window. Nothing happens before the controller was placed.
        void closeAlgorithm(bool flag);

        // The algorithm emitted signalOutputChanged. Runs on the emitting thread (often a stream or worker
        // thread) with that signal's lock held: queue GUI work, never wait for the GUI thread here. Does
        // nothing by default.
        virtual void onAlgorithmOutputChanged();
        // The algorithm emitted signalParametersChanged; the same rules. Does nothing by default.
        virtual void onAlgorithmParametersChanged();
        // The host's selection changed while the controller is shown; GUI thread. Does nothing by default.
        virtual void onSelectedDataChanged(const DataList& selection);
        // Refresh the panel from the algorithm; GUI thread. Does nothing by default.
        virtual void updateWidget();
        // The host is about to end (its window closes, its job ends): finish what the panel has under way as its
        // own controls would, so that it is done before the host reports and shuts down (a recording stops and
        // its save starts). GUI thread; the host then waits, within a bound, for the work its progress display
        // shows. Does nothing by default.
        virtual void onHostClosing();

        Algorithm* algorithm() const { return m_algorithm; }
        // Null until the host placed the controller.
        MainWindowBase* mainWindow() const { return m_mainWindow; }
        void setMainWindow(MainWindowBase* window) { m_mainWindow = window; }
        // The main window's display widget; null before the controller is placed and while the window has none.
        DisplayWidgetMulti* display() const;
        // Hands every item to the main window's data model (the stand-in keeps no separate annotation model);
        // the items are destroyed when the controller is not placed yet.
        void addToDataAndAnnotationModels(OwningDataList data);

        // The frame the main window shows the panel in; null until the window gave it one (placeController).
        ControllerDecorator* getDecorator() const { return m_decorator.get(); }
        void setDecorator(std::unique_ptr<ControllerDecorator> decorator);

    private:
        Algorithm* m_algorithm;
        std::unique_ptr<ControllerDecorator> m_decorator;
        MainWindowBase* m_mainWindow = nullptr;
    };
} // namespace Veltrano
