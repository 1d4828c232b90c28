// Both export orders over a block of bytes. The reversed walk finds the ends of segments
// 64 bytes at a time (SSE2, which every x86-64 processor has) and moves short segments
// into the gather buffer a word at a time.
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

// The walk looks at the file through a window of 64 bytes, view[base, base + 64), and keeps
// the window's break mask (bit i for byte base + i), so that one look serves every segment
// boundary inside it.
struct Window {
    uint64_t base;
    uint64_t mask;
};

static inline void LoadWindow(Window *w, const unsigned char *view, uint64_t length,
                              uint64_t base)
{
    w->base = base;
    const unsigned char *at = view + base;
    unsigned char padded[64];
    if (length < 64) {
        // A file shorter than the window: pad it with bytes that are not breaks.
        for (uint64_t i = 0; i < 64; i++)
            padded[i] = i < length ? view[i] : 0;
        at = padded;
    }
    w->mask = (uint64_t)BreakMask16(at) | (uint64_t)BreakMask16(at + 16) << 16 |
              (uint64_t)BreakMask16(at + 32) << 32 | (uint64_t)BreakMask16(at + 48) << 48;
}

// The start of the text segment (or, with `text` clear, the break run) that ends just before
// `end`: one past the last byte before `end` of the other kind, or 0. `end` lies within
// [w->base, w->base + 64] on entry; the window moves down as far as the segment reaches.
static inline __attribute__((always_inline)) uint64_t RunStart(Window *w,
                                                               const unsigned char *view,
                                                               uint64_t length, uint64_t end,
                                                               int text)
{
    for (;;) {
        uint64_t inside = end - w->base;
        if (inside != 0) {
            uint64_t others = (text ? w->mask : ~w->mask) & (~0ull >> (64 - inside));
            if (others != 0)
                return w->base + 64 - (uint64_t)__builtin_clzll(others);
        }
        if (w->base == 0)
            return 0;
        end = w->base;
        LoadWindow(w, view, length, end >= 64 ? end - 64 : 0);
    }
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

// The same, with the common case inline: a short segment that fits is moved as sixteen or 64
// bytes, whose bytes past the segment are overwritten by the next one or never written out.
static inline __attribute__((always_inline)) int Gather(ExportSink *sink,
                                                        const unsigned char *view,
                                                        uint64_t length, uint64_t start,
                                                        uint64_t end, unsigned char *gather,
                                                        uint32_t *fill)
{
    uint64_t n = end - start;
    if (n <= 64 && *fill <= EXPORT_BLOCK_SIZE - 64 && start + 64 <= length) {
        __builtin_memcpy(gather + *fill, view + start, 16);
        if (n > 16)
            __builtin_memcpy(gather + *fill + 16, view + start + 16, 48);
        *fill += (uint32_t)n;
        return 1;
    }
    *fill = GatherSlow(sink, view, start, end, gather, *fill);
    return !sink->failed;
}

int EmitReversed(ExportSink *sink, const unsigned char *view, uint64_t length,
                 unsigned char *gather)
{
    uint32_t fill = 0;
    uint64_t end = length;
    Window window;
    LoadWindow(&window, view, length, length >= 64 ? length - 64 : 0);
    // Segments alternate, starting with the text after the last break (empty when the file
    // ends with one); the walk ends with the segment that holds the first byte.
    for (;;) {
        uint64_t start = RunStart(&window, view, length, end, 1);
        if (!Gather(sink, view, length, start, end, gather, &fill))
            return 0;
        if (start == 0)
            break;
        end = start;
        start = RunStart(&window, view, length, end, 0);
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
