// Internal to the OpenIGTLink bridge: the CRC-64 that guards every message body (the ECMA-182 polynomial, bits
// taken most significant first, no reflection, nothing xor-ed in or out). A check over `size` bytes chains:
// crc64(b, n, crc64(a, m, 0)) is the check of a followed by b. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Veltrano::IGTL::Wire
{
    // The fastest path this processor offers: carry-less multiplication (the widest registers it has for it),
    // else the tables.
    uint64_t crc64(const void* data, size_t size, uint64_t crc = 0);

    // Eight bytes a step through sixteen 256-entry tables; any processor.
    uint64_t crc64Tables(const void* data, size_t size, uint64_t crc = 0);

    // Whether this processor runs the carry-less path (x86-64 with PCLMULQDQ, SSSE3 and SSE4.1).
    bool crc64HasCarryless();
    // The carry-less path; call only when crc64HasCarryless() answers true.
    uint64_t crc64Carryless(const void* data, size_t size, uint64_t crc = 0);

    // The same on 512-bit registers (VPCLMULQDQ with AVX-512F and BW), four 128-bit lanes at a time; call only
    // when crc64HasWideCarryless() answers true.
    bool crc64HasWideCarryless();
    uint64_t crc64WideCarryless(const void* data, size_t size, uint64_t crc = 0);
}
