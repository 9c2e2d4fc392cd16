#include "Host/gui/controller/DataDisplayHandler.h"

namespace Veltrano
{
    DataDisplayHandler::~DataDisplayHandler() = default;
}
