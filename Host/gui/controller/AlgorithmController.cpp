#include "Host/gui/controller/AlgorithmController.h"

namespace Veltrano
{
    AlgorithmController::~AlgorithmController() = default;

    std::string AlgorithmController::title() const
    {
        return std::string();
    }
} // namespace Veltrano
