#include "Host/gui/app/MainWindowBase.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/controller/AlgorithmController.h"

namespace Veltrano
{
    MainWindowBase::MainWindowBase(ApplicationController* applicationController)
        : m_applicationController(applicationController), m_dataModel(std::make_unique<DataModel>())
    {
    }

    MainWindowBase::~MainWindowBase()
    {
        m_dataModel.reset();
        m_controllers.clear();
        m_algorithms.clear();
    }

    Algorithm* MainWindowBase::addAlgorithm(std::unique_ptr<Algorithm> algorithm)
    {
        if (!algorithm)
            return nullptr;
        m_algorithms.push_back(std::move(algorithm));
        return m_algorithms.back().get();
    }

    AlgorithmController* MainWindowBase::addController(std::unique_ptr<AlgorithmController> controller)
    {
        if (!controller)
            return nullptr;
        controller->setMainWindow(this);
        m_controllers.push_back(std::move(controller));
        return m_controllers.back().get();
    }
} // namespace Veltrano
