// The reversed walk itself, built once per instruction set by reversed_sse2.cpp and
// reversed_avx2.cpp, which supply the break masks. Everything here is internal to those files.
#pragma once

#include "emit.h"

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
// set where byte base + i is the last of its segment and base + i + 1 starts the next one;
// at least one bit is set.
static inline __attribute__((always_inline)) int EmitWindow(ExportSink *sink,
                                                            const unsigned char *view,
                                                            uint64_t length, uint64_t base,
                                                            uint64_t ends, uint64_t *end,
                                                            unsigned char *gather,
                                                            uint32_t *fill, int nearEnd)
{
    // The highest segment may reach far above the window; the ones below it lie inside it,
    // so together they hold under 64 bytes.
    uint64_t at = 63 - (uint64_t)__builtin_clzll(ends);
    ends ^= 1ull << at;
    uint64_t start = base + at + 1;
    if (!Gather(sink, view, length, start, *end, gather, fill, nearEnd))
        return 0;
    *end = start;
    if (!nearEnd && *fill <= EXPORT_BLOCK_SIZE - 128) {
        // Room for all of them, each moved as 16 or 64 bytes: no check per segment.
        uint32_t filled = *fill;
        uint64_t top = start;
        while (ends != 0) {
            at = 63 - (uint64_t)__builtin_clzll(ends);
            ends ^= 1ull << at;
            start = base + at + 1;
            uint64_t n = top - start;
            __builtin_memcpy(gather + filled, view + start, 16);
            if (n > 16)
                __builtin_memcpy(gather + filled + 16, view + start + 16, 48);
            filled += (uint32_t)n;
            top = start;
        }
        *fill = filled;
        *end = top;
        return 1;
    }
    while (ends != 0) {
        at = 63 - (uint64_t)__builtin_clzll(ends);
        ends ^= 1ull << at;
        start = base + at + 1;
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
//
// `Mask` gives the break mask of the 64 bytes at a pointer (bit i for byte i); `Skip` moves a
// position down past whole 64-byte blocks without a break and returns where it stopped.
template <uint64_t (*Mask)(const unsigned char *), uint64_t (*Skip)(const unsigned char *, uint64_t)>
static inline int WalkReversed(ExportSink *sink, const unsigned char *view, uint64_t length,
                               unsigned char *gather)
{
    uint32_t fill = 0;
    uint64_t end = length; // the end of the segment being walked into
    uint64_t top = length; // the bytes below this are still to be looked at
    uint64_t above = 0;    // whether the byte at `top` is a break
    if (length >= 64)
        above = Mask(view + length - 64) >> 63; // no segment ends at the last byte
    while (top >= 64) {
        uint64_t base = top - 64;
        uint64_t mask = Mask(view + base);
        uint64_t ends = mask ^ (mask >> 1 | above << 63);
        above = mask & 1;
        top = base;
        if (ends == 0) {
            // A window without a break is inside a long line: the blocks below it without a
            // break either go by with a cheaper test, and hold no segment end.
            if (mask == 0)
                top = Skip(view, top);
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
        uint64_t mask;
        if (length >= 64) {
            mask = Mask(view);
        } else {
            // A file shorter than the window: pad it with bytes that are not breaks.
            unsigned char padded[64];
            for (uint64_t i = 0; i < 64; i++)
                padded[i] = i < length ? view[i] : 0;
            mask = Mask(padded);
        }
        uint64_t ends = mask ^ (mask >> 1 | above << 63);
        uint64_t limit = top == length ? top - 1 : top;
        ends &= limit == 0 ? 0 : ~0ull >> (64 - limit);
        if (ends != 0 && !EmitWindow(sink, view, length, 0, ends, &end, gather, &fill, 1))
            return 0;
    }
    if (!Gather(sink, view, length, 0, end, gather, &fill, 1))
        return 0;
    if (fill != 0)
        EmitRun(sink, gather, fill);
    return !sink->failed;
}
