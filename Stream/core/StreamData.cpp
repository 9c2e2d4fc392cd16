// The frame base: timestamps and the producing stream.
#include "Stream/core/StreamData.h"

namespace Veltrano
{
    StreamData::StreamData(Stream* stream) : m_stream(stream) {}

    StreamData::~StreamData() = default;

    Stream* StreamData::stream() const { return m_stream; }

    uint64_t StreamData::timestampDevice() const { return m_timestampDevice; }

    void StreamData::setTimestampDevice(uint64_t timestamp) { m_timestampDevice = timestamp; }

    uint64_t StreamData::timestampArrival() const { return m_timestampArrival; }

    void StreamData::setTimestampArrival(std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> time)
    {
        // Integer division truncates toward zero, which is the rounding callers rely on.
        m_timestampArrival = static_cast<uint64_t>(time.time_since_epoch().count() / 1000);
    }

    void StreamData::setTimestampArrival(uint64_t milliseconds) { m_timestampArrival = milliseconds; }
}
