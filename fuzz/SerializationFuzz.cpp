// Fuzz target for Serialization::dataFromByteBuffer. Each input is read as it is, and once more with the header's
// length field made to match the input, so that mutations also get past the size check into the native file
// loader. Whatever the bytes, reading must not crash, overrun, leak or allocate beyond the input; the item
// count and the version fields come from the input and must size nothing.
// Seeds: fuzz/corpus/SerializationFuzz (the native file seeds behind a header, and damaged headers).
#include "Host/core/Log.h"
#include "Stream/core/Serialization.h"

#include <cstdint>
#include <vector>

using namespace Veltrano;

namespace
{
    // Rejections are the expected outcome here: their lines are built (that code is fuzzed too) and dropped.
    void silenceLog()
    {
        static const int sink = Log::addSink([](const Log::Record&) {}, false);
        (void)sink;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    silenceLog();
    Serialization::dataFromByteBuffer(ByteBufferView(data, size));

    if (size <= 48)
        return 0;
    std::vector<uint8_t> fixed(data, data + size);
    const uint64_t length = size - 48;
    for (int i = 0; i < 8; ++i)
        fixed[40 + i] = static_cast<uint8_t>(length >> (8 * i));
    Serialization::dataFromByteBuffer(ByteBufferView(fixed.data(), fixed.size()));
    return 0;
}
