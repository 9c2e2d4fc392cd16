// The two payload instantiations of the message interface live here, once, for the whole process.
#include "Stream/network/TypedConnectionBase.h"

namespace Veltrano::Network
{
    template <typename T>
    TypedConnectionBase<T>::~TypedConnectionBase() = default;

    template class TypedConnectionBase<std::string>;
    template class TypedConnectionBase<ByteBuffer>;
}
