/*
 * Keeps growing lists of raw algorithm pointers and requested paths, and turns a native data file
 * into items of the window's data model. openFile checks for a window, then the suffix, then loads
 * the file, so the model is touched only after all three succeed.
 */
#include "Host/gui/app/ApplicationController.h"

#include "Host/core/Log.h"
#include "Host/file/VeltranoFile.h"
#include "Host/gui/app/DataModel.h"
#include "Host/gui/app/MainWindowBase.h"

#include <optional>
#include <utility>

namespace Veltrano
{
    ApplicationController::~ApplicationController() = default;

    void ApplicationController::registerAlgorithm(Algorithm* algorithm)
    {
        m_registered.push_back(algorithm);
    }

    void ApplicationController::updateRegisteredAlgorithm(Algorithm* algorithm)
    {
        m_updated.push_back(algorithm);
    }

    bool ApplicationController::openFile(const std::string& path)
    {
        // Recorded before the checks, so refused paths are listed too.
        m_opened.push_back(path);
        if (!m_mainWindow)
        {
            VELTRANO_LOG(4, "ApplicationController", "Cannot open " << path << ": there is no main window");
            return false;
        }
        const std::string extension = ".vlo";
        // The size test comes first because the subtraction would wrap around for a path under
        // four characters. The match is case-sensitive: "a.VLO" is refused.
        if (path.size() < extension.size() || path.compare(path.size() - extension.size(), extension.size(), extension) != 0)
        {
            VELTRANO_LOG(4, "ApplicationController", "Cannot open " << path << ": not a native data file (.vlo)");
            return false;
        }
        std::optional<OwningDataList> items = VeltranoFile(path).load();
        if (!items)
        {
            VELTRANO_LOG(4, "ApplicationController", "Cannot open " << path << ": the file cannot be read");
            return false;
        }
        m_mainWindow->dataModel().add(std::move(*items));
        return true;
    }
}
