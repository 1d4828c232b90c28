// The reversed walk for processors with AVX2, built with -mavx2 (and POPCNT, LZCNT and BMI1,
// which every such processor has) and only called once the processor has been asked
// (CpuHasAvx2).
// A byte is a break when a 16-entry table lookup on its low four bits gives the byte back:
// only CR and LF are in the table.
#include "reversed.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("popcnt,lzcnt,bmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("popcnt,lzcnt,bmi")
#endif
#define WALK_BMI 1
#define WALK_LZCNT 1

#include "reversed_walk.h"

// 0xFF in each byte of the 32 at `bytes` that is CR or LF.
static inline __m256i Breaks32(const unsigned char *bytes)
{
    // One row a lane.
    // clang-format off
    const __m256i table = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0x0A, -1, -1, 0x0D, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0x0A, -1, -1, 0x0D, -1, -1);
    // clang-format on
    __m256i v = _mm256_loadu_si256((const __m256i *)bytes);
    // Bytes of 0x80 and above look up 0, which no such byte equals.
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
}

// The break mask of the 64 bytes at `bytes`: bit i for bytes[i].
static inline uint64_t MaskAvx2(const unsigned char *bytes)
{
    uint64_t low = (uint32_t)_mm256_movemask_epi8(Breaks32(bytes));
    uint64_t high = (uint32_t)_mm256_movemask_epi8(Breaks32(bytes + 32));
    return low | high << 32;
}

// The break mask turned round: bit i for bytes[63 - i]. Each half is turned round within its
// 16-byte lanes, and the lanes' halves of the mask swapped.
static inline uint32_t Turned32(__m256i breaks)
{
    // One row a lane.
    // clang-format off
    const __m256i turn = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                          15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // clang-format on
    uint32_t mask = (uint32_t)_mm256_movemask_epi8(_mm256_shuffle_epi8(breaks, turn));
    return mask >> 16 | mask << 16;
}

static inline uint64_t MaskTurnedAvx2(const unsigned char *bytes)
{
    uint64_t low = Turned32(Breaks32(bytes));
    uint64_t high = Turned32(Breaks32(bytes + 32));
    return low << 32 | high;
}

// A mask turned round, bit i to bit 63 - i: the bytes in reverse order, and each byte's bits
// reversed by two lookups of four bits.
static inline uint64_t TurnAvx2(uint64_t mask)
{
    // clang-format off
    const __m128i bytes = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    // The four bits reversed and put in the high half (for a byte's low half), and as they are
    // in the low half (for its high half).
    const __m128i low = _mm_setr_epi8(0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0,
                                      0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0);
    const __m128i high = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                       0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF);
    // clang-format on
    const __m128i nibble = _mm_set1_epi8(0x0F);
    __m128i v = _mm_shuffle_epi8(_mm_cvtsi64_si128((long long)mask), bytes);
    __m128i turned =
        _mm_or_si128(_mm_shuffle_epi8(low, _mm_and_si128(v, nibble)),
                     _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
    return (uint64_t)_mm_cvtsi128_si64(turned);
}

// 0xFF in each byte where one of the 256 bytes at `bytes`, taken 32 at a time, is a break.
// Only the view is read this way.
static inline __m256i Breaks256(const unsigned char *bytes)
{
    CHECK_VIEW(bytes, 256);
    __m256i low = _mm256_or_si256(_mm256_or_si256(Breaks32(bytes), Breaks32(bytes + 32)),
                                  _mm256_or_si256(Breaks32(bytes + 64), Breaks32(bytes + 96)));
    __m256i high = _mm256_or_si256(_mm256_or_si256(Breaks32(bytes + 128), Breaks32(bytes + 160)),
                                   _mm256_or_si256(Breaks32(bytes + 192), Breaks32(bytes + 224)));
    return _mm256_or_si256(low, high);
}

// Moves `base` down past whole 512-byte blocks without a break, sixteen lookups and one test a
// block: inside a long line this loop is all the walk does, and a block this size makes the
// test and the loop's own steps a small part of it. It stops above the 64 bytes that hold the
// block's highest break, or fewer than 512 bytes above the start, and leaves the rest to the
// windows.
static inline uint64_t SkipAvx2(const unsigned char *view, uint64_t base)
{
    if (base < 512)
        return base;
    // The block tested, and the lowest a block can start.
    const unsigned char *block = view + base - 512, *lowest = view + 512;
    while (_mm256_movemask_epi8(_mm256_or_si256(Breaks256(block), Breaks256(block + 256))) == 0) {
        if (block < lowest)
            return (uint64_t)(block - view);
        block -= 512;
    }
    // The block holds a break, so this stops inside it.
    uint64_t top = (uint64_t)(block - view) + 512;
    while (ViewMask<MaskAvx2>(view + top - 64) == 0)
        top -= 64;
    return top;
}

static inline void Move32(unsigned char *to, const unsigned char *from)
{
    _mm256_storeu_si256((__m256i *)to, _mm256_loadu_si256((const __m256i *)from));
}

int EmitReversedAvx2(ExportSink *sink, const unsigned char *view, uint64_t length,
                     unsigned char *gather)
{
    return WalkReversed<MaskAvx2, MaskTurnedAvx2, TurnAvx2, SkipAvx2, 32, Move32>(sink, view,
                                                                                  length, gather);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
