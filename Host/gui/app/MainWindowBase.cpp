#include "Host/gui/app/MainWindowBase.h"

#include "Host/algorithm/Algorithm.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/controller/AlgorithmController.h"

#include <QTimer>

#include <algorithm>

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

    void MainWindowBase::closeAlgorithm(Algorithm* algorithm, bool)
    {
        if (!algorithm)
            return;
        std::weak_ptr<bool> alive = m_alive;
        QTimer::singleShot(0, [this, alive, algorithm] {
            if (alive.expired())
                return;
            auto owned = std::find_if(m_algorithms.begin(), m_algorithms.end(),
                                      [&](const std::unique_ptr<Algorithm>& a) { return a.get() == algorithm; });
            if (owned == m_algorithms.end())
                return;
            // Take the controllers out first: a controller's destructor may look at the window's lists.
            std::vector<std::unique_ptr<AlgorithmController>> closing;
            for (auto it = m_controllers.begin(); it != m_controllers.end();)
            {
                if ((*it)->algorithm() == algorithm)
                {
                    closing.push_back(std::move(*it));
                    it = m_controllers.erase(it);
                }
                else
                    ++it;
            }
            std::unique_ptr<Algorithm> closed = std::move(*owned);
            m_algorithms.erase(owned);
            closing.clear();
            closed.reset();
        });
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
