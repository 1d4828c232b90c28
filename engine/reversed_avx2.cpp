// The reversed walk for processors with AVX2, built with -mavx2 (and POPCNT and BMI1, which
// every such processor has) and only called once the processor has been asked (CpuHasAvx2).
// A byte is a break when a 16-entry table lookup on its low four bits gives the byte back:
// only CR and LF are in the table.
#include "reversed.h"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("popcnt,bmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("popcnt,bmi")
#endif
#define WALK_BMI 1

#include "reversed_walk.h"

static inline __m256i Breaks32(const unsigned char *at)
{
    // One row a lane.
    // clang-format off
    const __m256i table = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0x0A, -1, -1, 0x0D, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0x0A, -1, -1, 0x0D, -1, -1);
    // clang-format on
    __m256i v = _mm256_loadu_si256((const __m256i *)at);
    // Bytes of 0x80 and above look up 0, which no such byte equals.
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
}

// The break mask of the 64 bytes at `at` in reversed bit order: bit i for at[63 - i]. Each
// half is turned round within its 16-byte lanes, and the lanes' halves of the mask swapped.
static inline uint32_t Reversed32(__m256i breaks)
{
    // One row a lane.
    // clang-format off
    const __m256i turn = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                          15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // clang-format on
    uint32_t mask = (uint32_t)_mm256_movemask_epi8(_mm256_shuffle_epi8(breaks, turn));
    return mask >> 16 | mask << 16;
}

static inline uint64_t MaskAvx2(const unsigned char *at)
{
    uint64_t low = Reversed32(Breaks32(at));
    uint64_t high = Reversed32(Breaks32(at + 32));
    return low << 32 | high;
}

static inline uint64_t SkipAvx2(const unsigned char *view, uint64_t base)
{
    while (base >= 64) {
        const unsigned char *at = view + base - 64;
        if (!_mm256_testz_si256(_mm256_or_si256(Breaks32(at), Breaks32(at + 32)),
                                _mm256_set1_epi8(-1)))
            break;
        base -= 64;
    }
    return base;
}

static inline void Move32(unsigned char *to, const unsigned char *from)
{
    _mm256_storeu_si256((__m256i *)to, _mm256_loadu_si256((const __m256i *)from));
}

int EmitReversedAvx2(ExportSink *sink, const unsigned char *view, uint64_t length,
                     unsigned char *gather)
{
    return WalkReversed<MaskAvx2, SkipAvx2, true, 32, Move32>(sink, view, length, gather);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
