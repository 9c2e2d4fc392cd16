// Collects the packets of a VideoEncoder for tests: every callback is stored (header read back, payload
// copied, flag kept) and announced, so a test can feed closed-loop (the next image after the previous packet)
// and await packets with a bound. An optional hook runs on the encoder thread before a packet is stored.
#pragma once

#include "Stream/video/VideoEncoder.h"
#include "Stream/video/VideoPacketHeader.h"

#include "Host/core/ByteBuffer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace Veltrano::Testing
{
    struct EncodedPacket
    {
        VideoPacketHeader header;
        std::vector<uint8_t> payload;
        size_t messageSize = 0;
        bool reinitialised = false;
    };

    class PacketCollector
    {
    public:
        VideoEncoder::Callback callback()
        {
            return [this](std::unique_ptr<ByteBuffer> message, bool reinitialised) {
                std::function<void(size_t)> hook;
                size_t index = 0;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    hook = m_hook;
                    index = m_packets.size();
                }
                if (hook)
                    hook(index);
                EncodedPacket packet;
                packet.messageSize = message->size();
                packet.reinitialised = reinitialised;
                if (auto header = VideoPacketHeader::read(message->view()))
                {
                    packet.header = *header;
                    packet.payload.assign(message->data() + VideoPacketHeader::kSize,
                                          message->data() + VideoPacketHeader::kSize + header->payloadSize);
                }
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_packets.push_back(std::move(packet));
                }
                m_changed.notify_all();
            };
        }

        // Runs on the encoder thread with the index the next packet will get, before it is stored.
        void setHook(std::function<void(size_t)> hook)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hook = std::move(hook);
        }

        bool waitFor(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20))
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_changed.wait_for(lock, bound, [&] { return m_packets.size() >= count; });
        }

        std::vector<EncodedPacket> packets() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_packets;
        }

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<EncodedPacket> m_packets;
        std::function<void(size_t)> m_hook;
    };
}
