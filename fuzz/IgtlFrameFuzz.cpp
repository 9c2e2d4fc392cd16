// Fuzz target for the OpenIGTLink receive path: the frame reader (header, 64-bit size and cap, version-2
// framing), the body checks and the library's unpack, with the CRC check off and on. The input is fed twice,
// once whole and once in pieces whose size the first byte chooses, as a socket may deliver it. Whatever the
// bytes, nothing may crash, read outside a body, or allocate more than the cap.
// Seeds: fuzz/corpus/IgtlFrameFuzz (a library-packed message of every registered type, STATUS, version 2, and
// the hostile rows of the connection tests).
#include "Host/core/Log.h"
#include "Stream/igtl/FrameReader_p.h"
#include "Stream/igtl/TypeFactory.h"
#include "Stream/igtl/Wire_p.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace Veltrano;

namespace
{
    void silenceLog()
    {
        static const int sink = Log::addSink([](const Log::Record&) {}, false);
        (void)sink;
    }

    void run(const uint8_t* data, size_t size, bool crc, size_t chunk)
    {
        IGTL::Wire::FrameReader reader(crc, [](const IGTL::Wire::FrameReader::Header& header) {
            return IGTL::TypeFactory::getInstance().create(header.type);
        });
        size_t at = 0;
        while (at < size && reader.space() > 0)
        {
            const size_t count = std::min({chunk, reader.space(), size - at});
            std::memcpy(reader.buffer(), data + at, count);
            at += count;
            if (reader.advance(count) == IGTL::Wire::FrameReader::Event::Message)
            {
                // What a device reads first of every message.
                (void)reader.message()->GetDeviceName();
                (void)reader.message()->GetPackBodySize();
            }
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    silenceLog();
    const size_t chunk = size > 0 ? 1 + data[0] % 97 : 1;
    run(data, size, false, size);
    run(data, size, true, chunk);
    // The checks and the version-2 framing straight on the input, as a body of every registered type.
    (void)IGTL::Wire::locateContent(data, size);
    for (const std::string& type : IGTL::TypeFactory::getInstance().supportedIgtlTypes())
        (void)IGTL::Wire::checkBody(type, data, size);
    return 0;
}
