// OutputConnection: the two sending operations do nothing unless an implementation sends.
#include "Stream/core/OutputConnection.h"

namespace Veltrano
{
    OutputConnection::~OutputConnection() = default;

    void OutputConnection::sendData(const Data&)
    {
    }

    void OutputConnection::sendStreamData(const StreamData&)
    {
    }
}
