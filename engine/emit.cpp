// Both export orders over a block of bytes. The reversed walk marks the ends of segments
// 64 bytes at a time (SSE2, which every x86-64 processor has) and moves short segments
// into the gather buffer in a few wide moves.
#include "emit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int EmitRun(ExportSink *sink, const unsigned char *bytes, uint64_t count)
{
    while (count != 0 && !sink->failed) {
        uint32_t ask = count > EXPORT_WRITE_LIMIT ? EXPORT_WRITE_LIMIT : (uint32_t)count;
        uint32_t written = 0;
        if (!sink->write(sink->target, bytes, ask, &written)) {
            sink->failed = 1;
            break;
        }
        // A count above the request would walk past the bytes given.
        if (written > ask)
            written = ask;
        bytes += written;
        count -= written;
    }
    return !sink->failed;
}

int EmitForward(ExportSink *sink, const unsigned char *view, uint64_t length)
{
    while (length != 0) {
        uint64_t n = length < EXPORT_BLOCK_SIZE ? length : EXPORT_BLOCK_SIZE;
        if (!EmitRun(sink, view, n))
            return 0;
        view += n;
        length -= n;
    }
    return !sink->failed;
}

int EmitLineEnd(ExportSink *sink)
{
    static const unsigned char lineEnd[2] = {0x0D, 0x0A};
    return EmitRun(sink, lineEnd, 2);
}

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

// The break mask of the 64 bytes at view[base, base + 64): bit i for byte base + i. A file
// shorter than that is padded with bytes that are not breaks.
static inline uint64_t WindowMask(const unsigned char *view, uint64_t length, uint64_t base)
{
    const unsigned char *at = view + base;
    unsigned char padded[64];
    if (length < 64) {
        for (uint64_t i = 0; i < 64; i++)
            padded[i] = i < length ? view[i] : 0;
        at = padded;
    }
    return (uint64_t)BreakMask16(at) | (uint64_t)BreakMask16(at + 16) << 16 |
           (uint64_t)BreakMask16(at + 32) << 32 | (uint64_t)BreakMask16(at + 48) << 48;
}

// Moves `base` down past whole 64-byte blocks that hold no break, testing each block with one
// combined mask: inside long lines this costs less than a full window mask.
static inline uint64_t SkipText(const unsigned char *view, uint64_t base)
{
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8(0x0D), lf = _mm_set1_epi8(0x0A);
    while (base >= 64) {
        const unsigned char *at = view + base - 64;
        __m128i a = _mm_loadu_si128((const __m128i *)at);
        __m128i b = _mm_loadu_si128((const __m128i *)(at + 16));
        __m128i c = _mm_loadu_si128((const __m128i *)(at + 32));
        __m128i d = _mm_loadu_si128((const __m128i *)(at + 48));
        __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(a, lf)),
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

// Copies n bytes with a few whole-word moves: two overlapping moves cover any length between
// one width and twice that width.
static inline void CopyBytes(unsigned char *to, const unsigned char *from, uint32_t n)
{
    if (n >= 16) {
        uint32_t i = 0;
        for (; i + 16 < n; i += 16)
            __builtin_memcpy(to + i, from + i, 16);
        __builtin_memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        uint64_t head, tail;
        __builtin_memcpy(&head, from, 8);
        __builtin_memcpy(&tail, from + n - 8, 8);
        __builtin_memcpy(to, &head, 8);
        __builtin_memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        __builtin_memcpy(&head, from, 4);
        __builtin_memcpy(&tail, from + n - 4, 4);
        __builtin_memcpy(to, &head, 4);
        __builtin_memcpy(to + n - 4, &tail, 4);
    } else if (n >= 2) {
        uint16_t head, tail;
        __builtin_memcpy(&head, from, 2);
        __builtin_memcpy(&tail, from + n - 2, 2);
        __builtin_memcpy(to, &head, 2);
        __builtin_memcpy(to + n - 2, &tail, 2);
    } else if (n == 1) {
        to[0] = from[0];
    }
}

// Emits view[start, end) through the gather buffer holding `fill` bytes, flushing it first when
// the segment does not fit; segments of a whole block or more bypass it. Returns the new fill
// (0 after a failed write, which the sink remembers).
static __attribute__((noinline)) uint32_t GatherSlow(ExportSink *sink, const unsigned char *view,
                                                     uint64_t start, uint64_t end,
                                                     unsigned char *gather, uint32_t fill)
{
    uint64_t n = end - start;
    if (fill + n > EXPORT_BLOCK_SIZE || n > EXPORT_BLOCK_SIZE) {
        if (fill != 0 && !EmitRun(sink, gather, fill))
            return 0;
        fill = 0;
    }
    if (n >= EXPORT_BLOCK_SIZE) {
        EmitRun(sink, view + start, n);
        return 0;
    }
    CopyBytes(gather + fill, view + start, (uint32_t)n);
    return fill + (uint32_t)n;
}

// The same, with the common case inline: a short segment that fits is moved as 16, 64 or 128
// bytes, whose bytes past the segment are overwritten by the next one or never written out.
// Those moves may read up to 128 bytes from `start`; `nearEnd` says the file may end sooner.
static inline __attribute__((always_inline)) int Gather(ExportSink *sink,
                                                        const unsigned char *view,
                                                        uint64_t length, uint64_t start,
                                                        uint64_t end, unsigned char *gather,
                                                        uint32_t *fill, int nearEnd)
{
    uint64_t n = end - start;
    if (n <= 128 && *fill <= EXPORT_BLOCK_SIZE - 128 && (!nearEnd || start + 128 <= length)) {
        unsigned char *to = gather + *fill;
        const unsigned char *from = view + start;
        __builtin_memcpy(to, from, 16);
        if (n > 16)
            __builtin_memcpy(to + 16, from + 16, 48);
        if (n > 64)
            __builtin_memcpy(to + 64, from + 64, 64);
        *fill += (uint32_t)n;
        return 1;
    }
    *fill = GatherSlow(sink, view, start, end, gather, *fill);
    return !sink->failed;
}

// Emits the segments that start inside the window at `base`, highest first. Bit i of `ends` is
// set where byte base + i is the last of its segment and base + i + 1 starts the next one.
static inline __attribute__((always_inline)) int EmitWindow(ExportSink *sink,
                                                            const unsigned char *view,
                                                            uint64_t length, uint64_t base,
                                                            uint64_t ends, uint64_t *end,
                                                            unsigned char *gather,
                                                            uint32_t *fill, int nearEnd)
{
    while (ends != 0) {
        uint64_t at = 63 - (uint64_t)__builtin_clzll(ends);
        ends ^= 1ull << at;
        uint64_t start = base + at + 1;
        if (!Gather(sink, view, length, start, *end, gather, fill, nearEnd))
            return 0;
        *end = start;
    }
    return 1;
}

// The walk goes down the file in 64-byte windows. In each it marks the bytes where a segment
// ends (its kind differs from the byte above it) and emits the segments above those marks,
// highest first: every segment ends where the one after it starts, so one pass over the marks
// serves both kinds and needs no scan per segment. Empty segments write nothing, so never
// visiting them changes no write.
int EmitReversed(ExportSink *sink, const unsigned char *view, uint64_t length,
                 unsigned char *gather)
{
    uint32_t fill = 0;
    uint64_t end = length; // the end of the segment being walked into
    uint64_t top = length; // the bytes below this are still to be looked at
    uint64_t above = 0;    // whether the byte at `top` is a break
    if (length >= 64)
        above = WindowMask(view, length, length - 64) >> 63; // no segment ends at the last byte
    while (top >= 64) {
        uint64_t base = top - 64;
        uint64_t mask = WindowMask(view, length, base);
        uint64_t ends = mask ^ (mask >> 1 | above << 63);
        above = mask & 1;
        top = base;
        if (ends == 0) {
            // A window without a break is inside a long line: the blocks below it without a
            // break either go by with a cheaper test, and hold no segment end.
            if (mask == 0)
                top = SkipText(view, top);
            continue;
        }
        int ok = base + 64 + 128 > length
                     ? EmitWindow(sink, view, length, base, ends, &end, gather, &fill, 1)
                     : EmitWindow(sink, view, length, base, ends, &end, gather, &fill, 0);
        if (!ok)
            return 0;
    }
    if (top != 0) {
        // The bytes under 64: a window at 0, overlapping the last one or padded past a short
        // file. Only ends under `top` are new, and the file's last byte ends no segment.
        uint64_t mask = WindowMask(view, length, 0);
        uint64_t ends = mask ^ (mask >> 1 | above << 63);
        uint64_t limit = top == length ? top - 1 : top;
        ends &= limit == 0 ? 0 : ~0ull >> (64 - limit);
        if (!EmitWindow(sink, view, length, 0, ends, &end, gather, &fill, 1))
            return 0;
    }
    if (!Gather(sink, view, length, 0, end, gather, &fill, 1))
        return 0;
    if (fill != 0)
        EmitRun(sink, gather, fill);
    return !sink->failed;
}
