// The reversed walk itself, built once per instruction set by reversed_sse2.cpp and
// reversed_avx2.cpp, which supply the break masks. Everything here is internal to those files.
#pragma once

#include "emit.h"

// A short segment is moved into the gather buffer as a fixed 128 bytes (in words of the
// build's width, the second part only past the first word), so that copies do not branch on
// its length. Those moves write up to 128 bytes at the fill and read up to 128 bytes from the
// segment's start: the fast path runs only while the fill stays at most GATHER_ROOM and,
// for reads, 192 bytes or more below the end of the view.
#define GATHER_MOVE 128u
#define GATHER_ROOM (EXPORT_BLOCK_SIZE - GATHER_MOVE)

// Segment starts found in sparse windows wait here, highest first, so that the loop emitting
// them runs many times in a row instead of a few times per window.
#define PENDING_STARTS 128u

// Bits set in a 64-bit mask; a few shifts where the processor may lack the instruction.
static inline uint32_t CountBits(uint64_t x)
{
#if defined(WALK_BMI)
    return (uint32_t)__builtin_popcountll(x);
#else
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (uint32_t)((x * 0x0101010101010101ull) >> 56);
#endif
}

// Clears bit `at` of `x`, in one instruction where the compiler would use three.
static inline uint64_t ClearBit(uint64_t x, uint64_t at)
{
#if defined(__x86_64__)
    __asm__("btcq %1, %0" : "+r"(x) : "r"(at) : "cc");
    return x;
#else
    return x ^ (1ull << at);
#endif
}

// Copies n bytes exactly, with a few whole-word moves: two overlapping moves cover any length
// between one width and twice that width.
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

static inline uint64_t FloorFor(uint64_t end, uint32_t fill)
{
    return end + fill > GATHER_ROOM ? end + fill - GATHER_ROOM : 0;
}

// Emits view[start, end) by the rules exactly: flush first when it does not fit, bypass the
// buffer from a whole block up, copy exactly otherwise. Returns the new fill (the sink
// remembers a failed write).
static __attribute__((noinline)) uint32_t PutExact(ExportSink *sink, const unsigned char *view,
                                                   uint64_t start, uint64_t end,
                                                   unsigned char *gather, uint32_t fill)
{
    uint64_t n = end - start;
    if (fill + n > EXPORT_BLOCK_SIZE || n > EXPORT_BLOCK_SIZE) {
        if (fill != 0)
            EmitRun(sink, gather, fill);
        fill = 0;
    }
    if (n >= EXPORT_BLOCK_SIZE) {
        EmitRun(sink, view + start, n);
        return 0;
    }
    CopyBytes(gather + fill, view + start, (uint32_t)n);
    return fill + (uint32_t)n;
}

// Where the walk stands: the gather buffer's fill, the end of the segment being walked into,
// and the lowest segment start that still leaves the fill at most GATHER_ROOM (end + fill
// moves only when the buffer is written out, so this holds between those writes). Kept in
// locals of the walk, which these inline steps update through pointers.
struct WalkState {
    uint64_t end;
    uint64_t floor;
    uint64_t fill;
};

static inline __attribute__((always_inline)) int PutSlow(ExportSink *sink,
                                                         const unsigned char *view,
                                                         unsigned char *gather, WalkState *w,
                                                         uint64_t start)
{
    w->fill = PutExact(sink, view, start, w->end, gather, (uint32_t)w->fill);
    w->end = start;
    w->floor = FloorFor(start, (uint32_t)w->fill);
    return !sink->failed;
}

// Emits view[start, end) where start + GATHER_MOVE stays inside the view and the fill stays
// at most GATHER_ROOM. It is moved as words of `Width` bytes (`Move` moves one): one, then the
// rest of 128 bytes only past the first, and the rest of a longer one exactly. The bytes moved
// past the segment are overwritten by the next one or never written out.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) void PutRoomy(unsigned char *gather,
                                                           const unsigned char *view, WalkState *w,
                                                           uint64_t start)
{
    uint64_t n = w->end - start;
    unsigned char *to = gather + w->fill;
    const unsigned char *from = view + start;
    Move(to, from);
    if (n > Width) {
        for (uint32_t i = Width; i < GATHER_MOVE; i += Width)
            Move(to + i, from + i);
        if (__builtin_expect(n > GATHER_MOVE, 0))
            CopyBytes(to + GATHER_MOVE, from + GATHER_MOVE, (uint32_t)n - GATHER_MOVE);
    }
    w->fill += n;
    w->end = start;
}

// The same for a segment of at most 64 bytes: 64 bytes moved, no test at all.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) void PutShort(unsigned char *gather,
                                                           const unsigned char *view, WalkState *w,
                                                           uint64_t start)
{
    unsigned char *to = gather + w->fill;
    const unsigned char *from = view + start;
    for (uint32_t i = 0; i < 64; i += Width)
        Move(to + i, from + i);
    w->fill += w->end - start;
    w->end = start;
}

// Any segment whose start leaves GATHER_MOVE bytes of view above it: the roomy way while the
// fill allows, the exact way otherwise.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) int Put(ExportSink *sink, const unsigned char *view,
                                                     unsigned char *gather, WalkState *w,
                                                     uint64_t start)
{
    if (__builtin_expect(start < w->floor, 0))
        return PutSlow(sink, view, gather, w, start);
    PutRoomy<Width, Move>(gather, view, w, start);
    return 1;
}

// Emits the pending starts, highest first; when the lowest leaves room, none is tested for it.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) int PutPending(ExportSink *sink,
                                                            const unsigned char *view,
                                                            unsigned char *gather, WalkState *w,
                                                            const uint64_t *starts, uint32_t count)
{
    if (starts[count - 1] >= w->floor) {
        for (uint32_t i = 0; i < count; i++)
            PutRoomy<Width, Move>(gather, view, w, starts[i]);
        return 1;
    }
    for (uint32_t i = 0; i < count; i++)
        if (!Put<Width, Move>(sink, view, gather, w, starts[i]))
            return 0;
    return 1;
}

// Masks come in one of two bit orders. In file order (Reversed false) bit i stands for byte
// base + i; reversed (true), bit i stands for byte base + 63 - i, so the marks come out highest
// byte first from the lowest bit, which the processor clears without waiting on the search
// for it. Either way a mark found `k` bits in from the high end of the window (file order) or
// the low end (reversed) starts the segment at base + 64 - k.
template <bool Reversed>
static inline uint64_t EndsOf(uint64_t mask, uint64_t above)
{
    // A byte is marked where its kind differs from the byte above it; `above` is the kind of
    // the byte just past the window.
    return Reversed ? mask ^ (mask << 1 | above) : mask ^ (mask >> 1 | above << 63);
}

// The kind of the window's lowest byte, for the window below it.
template <bool Reversed>
static inline uint64_t LowestKind(uint64_t mask)
{
    return Reversed ? mask >> 63 : mask & 1;
}

// How far in from the window's top the highest mark is; a mask of 0 gives a value past the
// window (a stray start, never read).
template <bool Reversed>
static inline uint64_t Offset(uint64_t ends)
{
#if defined(WALK_BMI)
    if (Reversed)
        return (uint64_t)__builtin_ia32_tzcnt_u64(ends);
#endif
    if (Reversed)
        return ends == 0 ? 64 : (uint64_t)__builtin_ctzll(ends);
    return (uint64_t)__builtin_clzll(ends | 1);
}

// The marks without the highest one (found `k` in).
template <bool Reversed>
static inline uint64_t DropHighest(uint64_t ends, uint64_t k)
{
    return Reversed ? ends & (ends - 1) : ClearBit(ends, 63 ^ k);
}

// The marks standing for bytes below `limit` (1 to 63) in a window at 0.
template <bool Reversed>
static inline uint64_t BelowMask(uint64_t limit)
{
    return Reversed ? ~0ull << (64 - limit) : ~0ull >> (64 - limit);
}

// The walk goes down the file in 64-byte windows. In each it marks the bytes where a segment
// ends (its kind differs from the byte above it); the byte above each mark starts a segment,
// and every segment ends where the one above it starts, so one pass over the marks serves
// both kinds and needs no scan per segment. Empty segments write nothing, so never visiting
// them changes no write.
//
// A window with at most four marks (lines of typical length) queues their starts without a
// branch on how many there are; a denser one (short lines) emits its own straight away,
// after what is queued. Either way the branches that remain follow the kind of text, not
// each line.
//
// `Mask` gives the break mask of the 64 bytes at a pointer in the bit order `Reversed`; `Skip`
// moves a position down past whole 64-byte blocks without a break and returns where it
// stopped; `Move` moves `Width` bytes, the widest move the build has.
template <uint64_t (*Mask)(const unsigned char *),
          uint64_t (*Skip)(const unsigned char *, uint64_t), bool Reversed, uint32_t Width,
          void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) int WalkReversed(ExportSink *sink,
                                                              const unsigned char *view,
                                                              uint64_t length,
                                                              unsigned char *gather)
{
    WalkState w = {length, FloorFor(length, 0), 0};
    uint64_t top = length; // the bytes below this are still to be looked at
    uint64_t above = 0;    // whether the byte at `top` is a break
    if (length >= 64) {
        // No segment ends at the last byte: take the byte above it to be of its kind.
        uint64_t mask = Mask(view + length - 64);
        above = Reversed ? mask & 1 : mask >> 63;
    }

    // The windows whose starts lie within GATHER_MOVE of the end: exact copies only.
    while (top >= 64 && top + GATHER_MOVE > length) {
        uint64_t base = top - 64;
        uint64_t mask = Mask(view + base);
        uint64_t ends = EndsOf<Reversed>(mask, above);
        above = LowestKind<Reversed>(mask);
        top = base;
        while (ends != 0) {
            uint64_t k = Offset<Reversed>(ends);
            ends = DropHighest<Reversed>(ends, k);
            if (!PutSlow(sink, view, gather, &w, top + 64 - k))
                return 0;
        }
    }

    uint64_t pending[PENDING_STARTS + 4];
    uint32_t queued = 0;
    uint64_t before = 1; // the mask of the window above; a first window is not skipped
    while (top >= 64) {
        uint64_t base = top - 64;
        uint64_t mask = Mask(view + base);
        top = base;
        if ((mask | before) == 0) {
            // Two windows in a row without a break: inside a long line, where the blocks below
            // without a break go by with a cheaper test. Nothing is marked there.
            top = Skip(view, top);
            continue;
        }
        uint64_t ends = EndsOf<Reversed>(mask, above);
        above = LowestKind<Reversed>(mask);
        before = mask;
        uint32_t count = CountBits(ends);
        uint64_t start = base + 64;
        if (count <= 4) {
            // Four slots whatever the count; the slots past it take stray starts, which the
            // next window overwrites or nothing reads.
            uint64_t *slot = pending + queued;
            uint64_t k = Offset<Reversed>(ends);
            ends = DropHighest<Reversed>(ends, k);
            slot[0] = start - k;
            k = Offset<Reversed>(ends);
            ends = DropHighest<Reversed>(ends, k);
            slot[1] = start - k;
            k = Offset<Reversed>(ends);
            ends = DropHighest<Reversed>(ends, k);
            slot[2] = start - k;
            slot[3] = start - Offset<Reversed>(ends);
            queued += count;
            if (queued > PENDING_STARTS - 4) {
                if (!PutPending<Width, Move>(sink, view, gather, &w, pending, queued))
                    return 0;
                queued = 0;
            }
            continue;
        }
        if (queued != 0) {
            if (!PutPending<Width, Move>(sink, view, gather, &w, pending, queued))
                return 0;
            queued = 0;
        }
        // The highest segment may reach far above the window; the ones below it lie inside
        // it. When the whole window leaves room, those go by with no test but the loop's.
        uint64_t k = Offset<Reversed>(ends);
        ends = DropHighest<Reversed>(ends, k);
        if (!Put<Width, Move>(sink, view, gather, &w, start - k))
            return 0;
        if (base >= w.floor) {
            do {
                k = Offset<Reversed>(ends);
                ends = DropHighest<Reversed>(ends, k);
                PutShort<Width, Move>(gather, view, &w, start - k);
            } while (ends != 0);
            continue;
        }
        do {
            k = Offset<Reversed>(ends);
            ends = DropHighest<Reversed>(ends, k);
            if (!Put<Width, Move>(sink, view, gather, &w, start - k))
                return 0;
        } while (ends != 0);
    }
    if (queued != 0 && !PutPending<Width, Move>(sink, view, gather, &w, pending, queued))
        return 0;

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
        uint64_t ends = EndsOf<Reversed>(mask, above);
        uint64_t limit = top == length ? top - 1 : top;
        ends &= limit == 0 ? 0 : BelowMask<Reversed>(limit);
        while (ends != 0) {
            uint64_t k = Offset<Reversed>(ends);
            ends = DropHighest<Reversed>(ends, k);
            if (!PutSlow(sink, view, gather, &w, 64 - k))
                return 0;
        }
    }
    if (!PutSlow(sink, view, gather, &w, 0))
        return 0;
    if (w.fill != 0)
        EmitRun(sink, gather, w.fill);
    return !sink->failed;
}
