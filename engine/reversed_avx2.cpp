// The reversed walk for processors with AVX2, built with -mavx2 and only called once the
// processor has been asked (CpuHasAvx2). A byte is a break when a 16-entry table lookup on its
// low four bits gives the byte back: only CR and LF are in the table.
#include "reversed.h"

#include <immintrin.h>

#include "reversed_walk.h"

static inline __m256i Breaks32(const unsigned char *at)
{
    const __m256i table = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0x0A, -1, -1, 0x0D, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0x0A, -1, -1, 0x0D, -1, -1);
    __m256i v = _mm256_loadu_si256((const __m256i *)at);
    // Bytes of 0x80 and above look up 0, which no such byte equals.
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
}

static inline uint64_t MaskAvx2(const unsigned char *at)
{
    uint32_t low = (uint32_t)_mm256_movemask_epi8(Breaks32(at));
    uint32_t high = (uint32_t)_mm256_movemask_epi8(Breaks32(at + 32));
    return (uint64_t)high << 32 | low;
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

int EmitReversedAvx2(ExportSink *sink, const unsigned char *view, uint64_t length,
                     unsigned char *gather)
{
    return WalkReversed<MaskAvx2, SkipAvx2>(sink, view, length, gather);
}
