#include "Host/plugin/PluginBase.h"

namespace Veltrano
{
    PluginBase::~PluginBase() = default;

    std::vector<std::string> PluginBase::dependencies() const
    {
        return {};
    }

    void PluginBase::setApplicationController(ApplicationController&)
    {
    }
} // namespace Veltrano
