/*
 * Keeps a pointer to one data object and reports success when computed, without touching that
 * object.
 */
#include "Host/algorithm/PropertiesInspector.h"

namespace Veltrano
{
    PropertiesInspector::PropertiesInspector(Data* data) : m_data(data) {}

    PropertiesInspector::~PropertiesInspector() = default;

    void PropertiesInspector::compute()
    {
        setStatus(Success);
    }
} // namespace Veltrano
