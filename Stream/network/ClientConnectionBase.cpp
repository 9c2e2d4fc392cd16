// The two payload instantiations of the client interface.
#include "Stream/network/ClientConnectionBase.h"

namespace Veltrano::Network
{
    template <typename T>
    ClientConnectionBase<T>::~ClientConnectionBase() = default;

    template class ClientConnectionBase<std::string>;
    template class ClientConnectionBase<ByteBuffer>;
}
