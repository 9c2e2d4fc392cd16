// AlgorithmController: the do-nothing defaults of the host's notifications, the default locations and the close request.
#include "Host/gui/controller/AlgorithmController.h"

#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"
#include "Host/gui/controller/ControllerDecorator.h"

namespace Veltrano
{
    // Destroys the decorator it owns; the algorithm and the main window are plain pointers and
    // stay untouched.
    AlgorithmController::~AlgorithmController() = default;

    void AlgorithmController::setDecorator(std::unique_ptr<ControllerDecorator> decorator)
    {
        // The previous decorator is destroyed here, so pointers taken from getDecorator() go
        // stale; null leaves none.
        m_decorator = std::move(decorator);
    }

    std::string AlgorithmController::title() const
    {
        return std::string();
    }

    void AlgorithmController::onAlgorithmOutputChanged() {}

    void AlgorithmController::onAlgorithmParametersChanged() {}

    void AlgorithmController::onSelectedDataChanged(const DataList&) {}

    void AlgorithmController::updateWidget() {}

    void AlgorithmController::onHostClosing() {}

    DisplayWidgetMulti* AlgorithmController::display() const
    {
        // Asked of the window on each call, so a later setDisplay() shows up here.
        return m_mainWindow ? m_mainWindow->display() : nullptr;
    }

    void AlgorithmController::addToDataAndAnnotationModels(OwningDataList data)
    {
        if (m_mainWindow)
            m_mainWindow->dataModel().add(std::move(data));
    }

    std::vector<int> AlgorithmController::supportedLocations() const
    {
        return {1, 2, 3};
    }

    int AlgorithmController::preferredLocation() const
    {
        // Stays 1 even when a subclass overrides supportedLocations() with a list lacking it, say
        // {0}.
        return 1;
    }

    void AlgorithmController::closeAlgorithm(bool flag)
    {
        // `secondFlag` and `accepted` keep their false defaults, so a close asked this way is not
        // recorded as a confirmed dialog.
        if (m_mainWindow)
            m_mainWindow->closeAlgorithm(m_algorithm, flag);
    }
} // namespace Veltrano
