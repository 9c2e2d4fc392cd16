/*
 * Supplies neutral defaults for data panels: a subclass overrides only the hooks it needs, while
 * the base keeps the data list and the window set by the host.
 */
#include "Host/gui/controller/DataController.h"

#include "Host/gui/app/MainWindowBase.h"

#include <utility>

namespace Veltrano
{
    DataController::DataController(DataList data, QWidget* parent) : QWidget(parent), m_data(std::move(data))
    {
    }

    DataController::~DataController() = default;

    void DataController::init()
    {
    }

    DisplayWidgetMulti* DataController::display() const
    {
        // Still null in a subclass's constructor, because setMainWindow can run only afterwards.
        return m_mainWindow ? m_mainWindow->display() : nullptr;
    }

    std::string DataController::title() const
    {
        return std::string();
    }

    void DataController::onSelectedDataChanged(const DataList&) {}

    void DataController::onVisibleDataChanged(const DataList&) {}

    bool DataController::supportsToolBar() const
    {
        return false;
    }

    std::vector<int> DataController::supportedLocations() const
    {
        return {1, 2, 3};
    }
} // namespace Veltrano
