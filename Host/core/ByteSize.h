// The text of a byte count for the user: steps of 1024 with the units "B", "KB", "MB", "GB" and "TB"; whole
// bytes below 1024 ("512 B"), one decimal from there on ("1.5 KB", "2.6 MB"). Every place that shows a byte
// count uses it, so they all read alike. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <string>

namespace Veltrano
{
    class ByteSize
    {
    public:
        // A count just below a step never reads "1024.0" of the smaller unit: it moves up ("1.0 MB"). Counts of
        // 1024 TB and more stay in TB.
        static std::string toString(uint64_t bytes);
    };
}
