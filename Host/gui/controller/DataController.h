// DataController: a panel that works on a list of data items rather than on an algorithm (a stream's
// controls, say). A data-controller type T offers static bool createCompatible(const DataList&,
// DataController** out): with out null it only tests the data, otherwise it also stores a new controller,
// owned by the caller, in *out. The host places the controller (setMainWindow) and calls init() once, on the
// GUI thread. The items must outlive the controller or be followed through their deletion signal.
#pragma once

#include "Host/data/DataList.h"

#include <QWidget>

#include <string>
#include <vector>

namespace Veltrano
{
    class DisplayWidgetMulti;
    class MainWindowBase;

    class DataController : public QWidget
    {
    public:
        explicit DataController(DataList data, QWidget* parent = nullptr);
        ~DataController() override;

        // Builds the panel; nothing by default.
        virtual void init();
        // Empty by default.
        virtual std::string title() const;

        // The host's selection changed; GUI thread. Nothing by default.
        virtual void onSelectedDataChanged(const DataList& selection);
        // The data shown in the views changed; GUI thread. Nothing by default.
        virtual void onVisibleDataChanged(const DataList& visible);
        // Whether the panel may also sit in the window's tool bar; false by default.
        virtual bool supportsToolBar() const;
        // Where the main window may place the panel: 0 a free-standing window, 1 to 3 the window's docks.
        // 1, 2 and 3 by default.
        virtual std::vector<int> supportedLocations() const;

        const DataList& data() const { return m_data; }
        // Null until the host placed the controller.
        MainWindowBase* mainWindow() const { return m_mainWindow; }
        // The main window's display widget; null before the controller is placed and while the window has none.
        DisplayWidgetMulti* display() const;
        void setMainWindow(MainWindowBase* window) { m_mainWindow = window; }

    private:
        DataList m_data;
        MainWindowBase* m_mainWindow = nullptr;
    };
} // namespace Veltrano
