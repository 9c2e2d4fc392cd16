// The two payload instantiations of the server interface.
#include "Stream/network/ServerConnectionBase.h"

namespace Veltrano::Network
{
    template <typename T>
    ServerConnectionBase<T>::~ServerConnectionBase() = default;

    template class ServerConnectionBase<std::string>;
    template class ServerConnectionBase<ByteBuffer>;
}
