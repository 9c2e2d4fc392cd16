// Helpers of the TCP and UDP tests: the peers' byte pattern, hex decoding of their answers, a bounded
// wait for a condition that no signal announces (a connected flag going down), and byte totals of what a
// collector received.
#pragma once

#include "NetworkTestSupport.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace Veltrano::Testing
{
    // The bytes the Python peers send for "burst"/"sendsize": byte i is (7 i + 3) mod 256.
    inline std::string peerPattern(size_t count)
    {
        std::string bytes(count, '\0');
        for (size_t i = 0; i < count; ++i)
            bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        return bytes;
    }

    inline std::string fromHex(const std::string& hex)
    {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    // The part of a peer's answer line after the first `words` blanks ("GOT 4711 6869" -> "6869" for 2).
    inline std::string field(const std::string& line, int words)
    {
        size_t at = 0;
        for (int i = 0; i < words && at != std::string::npos; ++i)
        {
            at = line.find(' ', at);
            if (at != std::string::npos)
                ++at;
        }
        return at == std::string::npos ? std::string() : line.substr(at);
    }

    // Polls a state that no signal announces, every millisecond, within the bound.
    template <typename Predicate>
    bool eventually(Predicate predicate, std::chrono::milliseconds bound = kWaitBound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!predicate())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    template <typename T>
    size_t totalBytes(const Collector<T>& collector)
    {
        size_t total = 0;
        for (const auto& item : collector.items())
            total += item->size();
        return total;
    }

    template <typename T>
    std::string concatenated(const Collector<T>& collector)
    {
        std::string all;
        for (const std::string& text : collector.texts())
            all += text;
        return all;
    }

    // Waits until the collector holds at least `count` bytes in all.
    template <typename T>
    bool waitForBytes(const Collector<T>& collector, size_t count)
    {
        return eventually([&] { return totalBytes(collector) >= count; });
    }
}
