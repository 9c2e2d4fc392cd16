// StreamData: the base of every frame a stream emits (image, tracking, poly-data, compound frames). A frame
// names its producing stream (not owned; the stream must outlive the frame's use of it) and carries a device
// and an arrival timestamp plus data components. Once emitted a frame is shared read-only between threads;
// the accessors take no lock, so only the producer may set fields, and only before emitting.
#pragma once

#include "Host/data/DataComponentList.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace Veltrano
{
    class Stream;

    class StreamData
    {
    public:
        explicit StreamData(Stream* stream);
        virtual ~StreamData();

        // A new copy of the frame, of the same concrete type, owned by the caller.
        virtual std::unique_ptr<StreamData> clone() const = 0;

        // The stream that produced the frame; may be null for frames built outside a stream.
        virtual Stream* stream() const;

        // Device timestamp: 0 until the source sets it; its unit and origin are the source's.
        virtual uint64_t timestampDevice() const;
        virtual void setTimestampDevice(uint64_t timestamp);

        // Arrival timestamp in milliseconds since the Unix epoch (system clock); 0 until the source sets it.
        virtual uint64_t timestampArrival() const;
        // Stores the time point's microseconds since the epoch divided by 1000, truncated toward zero.
        virtual void setTimestampArrival(std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> time);
        // Stores the milliseconds unchanged.
        virtual void setTimestampArrival(uint64_t milliseconds);

        DataComponentList& components() { return m_components; }
        const DataComponentList& components() const { return m_components; }

    protected:
        // Frame types copy themselves through these in clone().
        StreamData(const StreamData&) = default;
        StreamData& operator=(const StreamData&) = default;

    private:
        Stream* m_stream;
        uint64_t m_timestampDevice = 0;
        uint64_t m_timestampArrival = 0;
        DataComponentList m_components;
    };
}
