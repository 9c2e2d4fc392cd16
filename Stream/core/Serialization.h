// Serialization: turns a list of data items into one self-describing byte buffer and back, for other plug-ins
// and applications (to send data over a connection, say). The buffer is a 48-byte header of six little-endian
// 64-bit integers (reserved 0, the writer's major, minor and patch version, the item count, the payload length)
// followed by the payload, the host's native data file bytes.
// Both functions may run on any thread at once. Failures are logged, never thrown.
#pragma once

#include "Host/core/ByteBuffer.h"
#include "Host/data/DataList.h"
#include "Host/data/OwningDataList.h"

#include <optional>

namespace Veltrano::Serialization
{
    // The serialized buffer; empty when the host could not write an item (logged).
    std::optional<ByteBuffer> dataToByteBuffer(const DataList& data);

    // The items read back. A buffer too short for a payload, or whose size disagrees with its header, gives an
    // empty list; a payload the native reader rejects gives an empty optional. A different item count than
    // the header announces is logged and the items read are returned. A buffer written by another major or
    // minor host version is read all the same, after a warning given once per version pair.
    std::optional<OwningDataList> dataFromByteBuffer(const ByteBufferView& buffer);
} // namespace Veltrano::Serialization
