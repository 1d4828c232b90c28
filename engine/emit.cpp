// Both export orders over a block of bytes. The reversed walk finds the ends of segments
// sixteen bytes at a time and moves short segments into the gather buffer a word at a time.
#include "emit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static inline int IsBreak(unsigned char byte)
{
    return byte == 0x0D || byte == 0x0A;
}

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

#if defined(__SSE2__)
// Bit i is set where bytes[i] is CR or LF, for the sixteen bytes at `bytes`.
static inline uint32_t BreakMask16(const unsigned char *bytes)
{
    __m128i v = _mm_loadu_si128((const __m128i *)bytes);
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x0D)),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0A)));
    return (uint32_t)_mm_movemask_epi8(hit);
}

// Nonzero when any of the 64 bytes at `bytes` is CR or LF.
static inline int AnyBreak64(const unsigned char *bytes)
{
    const __m128i cr = _mm_set1_epi8(0x0D), lf = _mm_set1_epi8(0x0A);
    __m128i a = _mm_loadu_si128((const __m128i *)bytes);
    __m128i b = _mm_loadu_si128((const __m128i *)(bytes + 16));
    __m128i c = _mm_loadu_si128((const __m128i *)(bytes + 32));
    __m128i d = _mm_loadu_si128((const __m128i *)(bytes + 48));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(a, lf)),
                     _mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, cr), _mm_cmpeq_epi8(c, lf)),
                     _mm_or_si128(_mm_cmpeq_epi8(d, cr), _mm_cmpeq_epi8(d, lf))));
    return _mm_movemask_epi8(hit) != 0;
}
#endif

// The start of the text segment that ends just before `end`: one past the last break byte
// before it, or 0.
static inline uint64_t TextStart(const unsigned char *view, uint64_t end)
{
    uint64_t p = end;
#if defined(__SSE2__)
    // Long lines: skip whole 64-byte blocks of text, then find the break in the last one.
    while (p >= 64 && !AnyBreak64(view + p - 64))
        p -= 64;
    while (p >= 16) {
        uint32_t mask = BreakMask16(view + p - 16);
        if (mask != 0)
            return p + 16 - (uint64_t)__builtin_clz(mask);
        p -= 16;
    }
#endif
    while (p > 0 && !IsBreak(view[p - 1]))
        p--;
    return p;
}

// The start of the break run that ends just before `end`: one past the last text byte before
// it, or 0.
static inline uint64_t BreakStart(const unsigned char *view, uint64_t end)
{
    uint64_t p = end;
#if defined(__SSE2__)
    while (p >= 16) {
        uint32_t mask = BreakMask16(view + p - 16) ^ 0xFFFFu;
        if (mask != 0)
            return p + 16 - (uint64_t)__builtin_clz(mask);
        p -= 16;
    }
#endif
    while (p > 0 && IsBreak(view[p - 1]))
        p--;
    return p;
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

// Emits view[start, end) through the gather buffer.
static inline int Gather(ExportSink *sink, const unsigned char *view, uint64_t length,
                         uint64_t start, uint64_t end, unsigned char *gather, uint32_t *fill)
{
    uint64_t n = end - start;
    // Most segments are short: one sixteen-byte move, whose bytes past n are either
    // overwritten by the next segment or never written out.
    if (n <= 16 && *fill <= EXPORT_BLOCK_SIZE - 16 && start + 16 <= length) {
        __builtin_memcpy(gather + *fill, view + start, 16);
        *fill += (uint32_t)n;
        return 1;
    }
    if (*fill + n > EXPORT_BLOCK_SIZE || n > EXPORT_BLOCK_SIZE) {
        if (*fill != 0 && !EmitRun(sink, gather, *fill))
            return 0;
        *fill = 0;
    }
    if (n >= EXPORT_BLOCK_SIZE)
        return EmitRun(sink, view + start, n);
    CopyBytes(gather + *fill, view + start, (uint32_t)n);
    *fill += (uint32_t)n;
    return 1;
}

int EmitReversed(ExportSink *sink, const unsigned char *view, uint64_t length,
                 unsigned char *gather)
{
    uint32_t fill = 0;
    uint64_t end = length;
    // Segments alternate, starting with the text after the last break (empty when the file
    // ends with one); the walk ends with the segment that holds the first byte.
    for (;;) {
        uint64_t start = TextStart(view, end);
        if (!Gather(sink, view, length, start, end, gather, &fill))
            return 0;
        if (start == 0)
            break;
        end = start;
        start = BreakStart(view, end);
        if (!Gather(sink, view, length, start, end, gather, &fill))
            return 0;
        if (start == 0)
            break;
        end = start;
    }
    if (fill != 0)
        EmitRun(sink, gather, fill);
    return !sink->failed;
}
