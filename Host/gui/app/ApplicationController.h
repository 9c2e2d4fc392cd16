// ApplicationController: the host application's interface that plug-ins may receive at start-up
// (PluginBase::setApplicationController). The stand-in records the algorithms registered with it (the host
// lists them for undo and workspaces) and each update of a registration. GUI thread.
#pragma once

#include <vector>

namespace Veltrano
{
    class Algorithm;

    class ApplicationController
    {
    public:
        ApplicationController() = default;
        ApplicationController(const ApplicationController&) = delete;
        ApplicationController& operator=(const ApplicationController&) = delete;
        virtual ~ApplicationController();

        virtual void registerAlgorithm(Algorithm* algorithm);
        virtual void updateRegisteredAlgorithm(Algorithm* algorithm);

        // Every registration and every update, in call order (an algorithm may appear more than once).
        const std::vector<Algorithm*>& registeredAlgorithms() const { return m_registered; }
        const std::vector<Algorithm*>& updatedAlgorithms() const { return m_updated; }

    private:
        std::vector<Algorithm*> m_registered;
        std::vector<Algorithm*> m_updated;
    };
} // namespace Veltrano
