// The reversed walk for every x86-64 processor: break masks from SSE2 compares.
#include "reversed.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reversed_walk.h"

// Bit i is set where bytes[i] is CR or LF, for the sixteen bytes at `bytes`.
static inline uint32_t BreakMask16(const unsigned char *bytes)
{
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128((const __m128i *)bytes);
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x0D)),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0A)));
    return (uint32_t)_mm_movemask_epi8(hit);
#else
    uint32_t mask = 0;
    for (int i = 0; i < 16; i++)
        mask |= (uint32_t)(bytes[i] == 0x0D || bytes[i] == 0x0A) << i;
    return mask;
#endif
}

// The break mask of the 64 bytes at `bytes`: bit i for bytes[i].
static inline uint64_t MaskSse2(const unsigned char *bytes)
{
    return (uint64_t)BreakMask16(bytes) | (uint64_t)BreakMask16(bytes + 16) << 16 |
           (uint64_t)BreakMask16(bytes + 32) << 32 | (uint64_t)BreakMask16(bytes + 48) << 48;
}

// The mask turned round, bit i to bit 63 - i: halves, then quarters, and so on, swapped.
static inline uint64_t TurnSse2(uint64_t x)
{
    x = x >> 32 | x << 32;
    x = (x >> 16 & 0x0000FFFF0000FFFFull) | (x & 0x0000FFFF0000FFFFull) << 16;
    x = (x >> 8 & 0x00FF00FF00FF00FFull) | (x & 0x00FF00FF00FF00FFull) << 8;
    x = (x >> 4 & 0x0F0F0F0F0F0F0F0Full) | (x & 0x0F0F0F0F0F0F0F0Full) << 4;
    x = (x >> 2 & 0x3333333333333333ull) | (x & 0x3333333333333333ull) << 2;
    return (x >> 1 & 0x5555555555555555ull) | (x & 0x5555555555555555ull) << 1;
}

static inline uint64_t MaskTurnedSse2(const unsigned char *bytes)
{
    return TurnSse2(MaskSse2(bytes));
}

// Moves `base` down past whole 64-byte blocks that hold no break, testing each block with one
// combined mask: inside long lines this costs less than a full window mask.
static inline uint64_t SkipSse2(const unsigned char *view, uint64_t base)
{
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8(0x0D), lf = _mm_set1_epi8(0x0A);
    while (base >= 64) {
        const unsigned char *block = view + base - 64;
        CHECK_VIEW(block, 64);
        __m128i a = _mm_loadu_si128((const __m128i *)block);
        __m128i b = _mm_loadu_si128((const __m128i *)(block + 16));
        __m128i c = _mm_loadu_si128((const __m128i *)(block + 32));
        __m128i d = _mm_loadu_si128((const __m128i *)(block + 48));
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(a, lf)),
                                      _mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf))),
                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, cr), _mm_cmpeq_epi8(c, lf)),
                                      _mm_or_si128(_mm_cmpeq_epi8(d, cr), _mm_cmpeq_epi8(d, lf))));
        if (_mm_movemask_epi8(hit) != 0)
            break;
        base -= 64;
    }
#else
    (void)view;
#endif
    return base;
}

// Sixteen bytes from `from` to `to`.
static inline void Move16(unsigned char *to, const unsigned char *from)
{
#if defined(__SSE2__)
    _mm_storeu_si128((__m128i *)to, _mm_loadu_si128((const __m128i *)from));
#else
    __builtin_memcpy(to, from, 16);
#endif
}

int EmitReversedSse2(ExportSink *sink, const unsigned char *view, uint64_t length,
                     unsigned char *gather)
{
    return WalkReversed<MaskSse2, MaskTurnedSse2, TurnSse2, SkipSse2, 16, Move16>(sink, view,
                                                                                  length, gather);
}
