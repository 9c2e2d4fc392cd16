// The CRC-64 two ways: sixteen bytes a step through tables, and carry-less folding of 128-byte blocks.
#include "Stream/igtl/Crc64_p.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Veltrano::IGTL::Wire
{
    namespace
    {
        // The polynomial without its x^64 term.
        constexpr uint64_t kPolynomial = 0x42F0E1EBA9EA3693ull;

        // x^n mod P, for the folding constants.
        constexpr uint64_t xPowerMod(unsigned n)
        {
            // A power below 64 is already its own remainder: n = 3 gives 8.
            if (n < 64)
                return uint64_t(1) << n;
            // Starts at x^63 and multiplies by x, n - 63 times. When the top bit is shifted out,
            // the x^64 it stood for is replaced by kPolynomial, so n = 64 takes one step and gives
            // kPolynomial itself.
            uint64_t r = uint64_t(1) << 63;
            for (unsigned i = 63; i < n; ++i)
                r = (r << 1) ^ ((r >> 63) ? kPolynomial : 0);
            return r;
        }

        // table[k][b] is b * x^(64 + 8k) mod P: the check of byte b followed by k zero bytes.
        using Tables = std::array<std::array<uint64_t, 256>, 16>;

        // Table 0 is worked out bit by bit; each later table is derived from the one before it, so
        // k must rise from 1.
        constexpr Tables makeTables()
        {
            Tables t{};
            for (unsigned b = 0; b < 256; ++b)
            {
                // With the byte in the top eight bits, eight shifts carry it past x^64. For b = 1
                // the first seven shifts only move the bit to the top and the eighth gives
                // kPolynomial.
                uint64_t r = uint64_t(b) << 56;
                for (int bit = 0; bit < 8; ++bit)
                    r = (r << 1) ^ ((r >> 63) ? kPolynomial : 0);
                t[0][b] = r;
            }
            // Appends one more zero byte: the value moves up by eight bits, and the byte pushed
            // out at the top comes back in as its remainder from table 0.
            for (unsigned k = 1; k < 16; ++k)
                for (unsigned b = 0; b < 256; ++b)
                    t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 56];
            return t;
        }

        // Being constexpr, the tables are complete before any code runs, so no thread can see them
        // half built.
        constexpr Tables kTables = makeTables();

        // Puts the first byte in the top eight bits, the order the check is defined in: bytes 01
        // 00 00 00 00 00 00 00 give 1 << 56. The memcpy allows any alignment.
        uint64_t loadBigEndian64(const uint8_t* bytes)
        {
            uint64_t value;
            std::memcpy(&value, bytes, sizeof value);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            value = __builtin_bswap64(value);
#endif
            return value;
        }

        // Below this the tables are as fast as setting up the folding.
        constexpr size_t kCarrylessMinimum = 256;
    }

    // `crc` is the check of everything before `data`, or 0 at the start; with size 0 it comes back
    // unchanged.
    uint64_t crc64Tables(const void* data, size_t size, uint64_t crc)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        const Tables& t = kTables;
        for (; size >= 16; p += 16, size -= 16)
        {
            // The check so far weighs exactly as much as the next eight message bytes, so it is
            // xor-ed into them and then looked up with them.
            const uint64_t a = loadBigEndian64(p) ^ crc;
            const uint64_t b = loadBigEndian64(p + 8);
            // Each byte uses the table numbered by how many bytes follow it in the step: the first
            // has 15 behind it and takes t[15], the last takes t[0].
            crc = t[15][a >> 56] ^ t[14][(a >> 48) & 0xff] ^ t[13][(a >> 40) & 0xff] ^ t[12][(a >> 32) & 0xff] ^
                  t[11][(a >> 24) & 0xff] ^ t[10][(a >> 16) & 0xff] ^ t[9][(a >> 8) & 0xff] ^ t[8][a & 0xff] ^
                  t[7][b >> 56] ^ t[6][(b >> 48) & 0xff] ^ t[5][(b >> 40) & 0xff] ^ t[4][(b >> 32) & 0xff] ^
                  t[3][(b >> 24) & 0xff] ^ t[2][(b >> 16) & 0xff] ^ t[1][(b >> 8) & 0xff] ^ t[0][b & 0xff];
        }
        // At most 15 bytes are left, taken singly. The top byte of the check joins the next
        // message byte as the table index, which stays within 0 to 255.
        for (; size > 0; ++p, --size)
            crc = t[0][(crc >> 56) ^ *p] ^ (crc << 8);
        return crc;
    }

#if defined(__x86_64__)
    namespace
    {
// Lets the marked functions use these instructions while the rest is built for the plain
// processor. They may run only after crc64HasCarryless() has answered true.
#define VELTRANO_CARRYLESS __attribute__((target("pclmul,ssse3,sse4.1")))

        // Sixteen bytes as one 128-bit polynomial, the first byte's top bit as its highest term.
        VELTRANO_CARRYLESS inline __m128i loadReversed(const uint8_t* at)
        {
            const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
            return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
        }

        // acc * x^d mod P, up to degree 127, with k = (x^(d+64) mod P, x^d mod P) in (high, low).
        VELTRANO_CARRYLESS inline __m128i fold(__m128i acc, __m128i k)
        {
            // The low half of acc is multiplied by x^d and the high half, which stands 64 bits
            // higher, by x^(d+64). Factors of degree 63 at most give products of degree 126 at
            // most, so nothing overflows 128 bits.
            return _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11));
        }

        // `distance` is in bits. The high constant comes first, as _mm_set_epi64x expects; fold
        // relies on this order.
        VELTRANO_CARRYLESS inline __m128i constants(unsigned distance)
        {
            return _mm_set_epi64x(static_cast<long long>(xPowerMod(distance + 64)),
                                  static_cast<long long>(xPowerMod(distance)));
        }
    }

    bool crc64HasCarryless()
    {
        static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
                                __builtin_cpu_supports("sse4.1");
        return has;
    }

    bool crc64HasWideCarryless()
    {
        // The narrow path's features are required too, because short inputs are passed on to
        // crc64Carryless and the last chunks are merged with the 128-bit fold.
        static const bool has = crc64HasCarryless() && __builtin_cpu_supports("vpclmulqdq") &&
                                __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        return has;
    }

    // Eight lanes fold side by side, are merged into one 16-byte remainder, and the tables reduce
    // that. With 300 bytes, 128 are loaded and 128 folded; of the other 44, two steps take 32 and
    // the tables the last 12.
    VELTRANO_CARRYLESS uint64_t crc64Carryless(const void* data, size_t size, uint64_t crc)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        // Also guarantees that the first block can be loaded whole.
        if (size < kCarrylessMinimum)
            return crc64Tables(p, size, crc);
        constexpr int kLanes = 8;
        constexpr size_t kBlock = 16 * kLanes;
        // A starting value stands for itself times x^(8 size): the same as xor-ing it into the first 8 bytes.
        __m128i lane[kLanes];
        for (int i = 0; i < kLanes; ++i)
            lane[i] = loadReversed(p + 16 * i);
        lane[0] = _mm_xor_si128(lane[0], _mm_set_epi64x(static_cast<long long>(crc), 0));
        p += kBlock;
        size -= kBlock;
        // Each lane moves one block ahead, to be xor-ed with the lane 1024 bits on.
        const __m128i ahead = constants(8 * kBlock);
        for (; size >= kBlock; p += kBlock, size -= kBlock)
            for (int i = 0; i < kLanes; ++i)
                lane[i] = _mm_xor_si128(fold(lane[i], ahead), loadReversed(p + 16 * i));
        // Neighbouring lanes lie 16 bytes, or 128 bits, apart. Lane 0 holds the earliest bytes, so
        // it goes in first and is moved on at every merge.
        const __m128i next = constants(128);
        __m128i acc = lane[0];
        for (int i = 1; i < kLanes; ++i)
            acc = _mm_xor_si128(fold(acc, next), lane[i]);
        for (; size >= 16; p += 16, size -= 16)
            acc = _mm_xor_si128(fold(acc, next), loadReversed(p));
        // What is left is congruent to these 16 bytes followed by the tail: the tables finish it.
        uint8_t folded[16];
        const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), _mm_shuffle_epi8(acc, reverse));
        // The inner check starts from 0 because the caller's `crc` already went into lane 0;
        // passing it again would count it twice.
        return crc64Tables(p, size, crc64Tables(folded, sizeof folded, 0));
    }

#define VELTRANO_WIDE_CARRYLESS __attribute__((target("pclmul,ssse3,sse4.1,avx512f,avx512bw,vpclmulqdq")))
    namespace
    {
        // Four 16-byte chunks, each reversed within its own 128-bit lane. (Built with set rather than the
        // broadcast and extract intrinsics, whose headers trip GCC 12's uninitialised-value warning.)
        VELTRANO_WIDE_CARRYLESS inline __m512i loadReversed4(const uint8_t* at)
        {
            // The same reversal as in loadReversed, written as two 64-bit halves: result byte 15
            // takes source byte 0, and result byte 0 takes source byte 15.
            constexpr long long kHigh = 0x0001020304050607ll;
            constexpr long long kLow = 0x08090a0b0c0d0e0fll;
            const __m512i reverse = _mm512_set_epi64(kHigh, kLow, kHigh, kLow, kHigh, kLow, kHigh, kLow);
            return _mm512_shuffle_epi8(_mm512_loadu_si512(at), reverse);
        }

        VELTRANO_WIDE_CARRYLESS inline __m512i fold4(__m512i acc, __m512i k)
        {
            return _mm512_xor_si512(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11));
        }

        VELTRANO_WIDE_CARRYLESS inline __m512i constants4(unsigned distance)
        {
            const auto high = static_cast<long long>(xPowerMod(distance + 64));
            const auto low = static_cast<long long>(xPowerMod(distance));
            return _mm512_set_epi64(high, low, high, low, high, low, high, low);
        }
    }

    // The scheme of crc64Carryless with four registers of 64 bytes. With 600 bytes, 256 are loaded
    // and 256 folded; of the other 88, five 16-byte steps take 80 and the tables the last 8.
    VELTRANO_WIDE_CARRYLESS uint64_t crc64WideCarryless(const void* data, size_t size, uint64_t crc)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        constexpr int kRegisters = 4;
        constexpr size_t kBlock = 64 * kRegisters;
        if (size < 2 * kBlock)
            return crc64Carryless(p, size, crc);
        __m512i lane[kRegisters];
        for (int i = 0; i < kRegisters; ++i)
            lane[i] = loadReversed4(p + 64 * i);
        // The message's first 16 bytes sit in the lowest lane, so the check goes there; the zero
        // extension leaves the other three lanes as loaded.
        lane[0] = _mm512_xor_si512(lane[0], _mm512_zextsi128_si512(_mm_set_epi64x(static_cast<long long>(crc), 0)));
        p += kBlock;
        size -= kBlock;
        const __m512i ahead = constants4(8 * kBlock);
        for (; size >= kBlock; p += kBlock, size -= kBlock)
            for (int i = 0; i < kRegisters; ++i)
                lane[i] = _mm512_xor_si512(fold4(lane[i], ahead), loadReversed4(p + 64 * i));
        // Merges the registers, which lie 64 bytes or 512 bits apart; the four chunks inside the
        // result are merged afterwards at 128 bits.
        const __m512i next4 = constants4(512);
        __m512i wide = lane[0];
        for (int i = 1; i < kRegisters; ++i)
            wide = _mm512_xor_si512(fold4(wide, next4), lane[i]);
        // The four chunks in message order: the lowest lane came first.
        __m128i chunks[4];
        _mm512_storeu_si512(chunks, wide);
        const __m128i next = constants(128);
        __m128i acc = chunks[0];
        for (int i = 1; i < 4; ++i)
            acc = _mm_xor_si128(fold(acc, next), chunks[i]);
        for (; size >= 16; p += 16, size -= 16)
            acc = _mm_xor_si128(fold(acc, next), loadReversed(p));
        uint8_t folded[16];
        const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), _mm_shuffle_epi8(acc, reverse));
        return crc64Tables(p, size, crc64Tables(folded, sizeof folded, 0));
    }
#undef VELTRANO_WIDE_CARRYLESS
#undef VELTRANO_CARRYLESS
#else
    // On other processors both queries answer false, and the two carry-less functions still exist
    // and give the same check through the tables.
    bool crc64HasCarryless()
    {
        return false;
    }

    bool crc64HasWideCarryless()
    {
        return false;
    }

    uint64_t crc64WideCarryless(const void* data, size_t size, uint64_t crc)
    {
        return crc64Tables(data, size, crc);
    }

    uint64_t crc64Carryless(const void* data, size_t size, uint64_t crc)
    {
        return crc64Tables(data, size, crc);
    }
#endif

    uint64_t crc64(const void* data, size_t size, uint64_t crc)
    {
        // The processor is asked once, on the first call; the initialisation of a local static is
        // thread-safe, so calls may start on several threads.
        static const int path = crc64HasWideCarryless() ? 2 : crc64HasCarryless() ? 1 : 0;
        switch (path)
        {
        case 2:
            return crc64WideCarryless(data, size, crc);
        case 1:
            return crc64Carryless(data, size, crc);
        default:
            return crc64Tables(data, size, crc);
        }
    }
}
