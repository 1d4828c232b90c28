// The reversed walk itself, built once per instruction set by reversed_sse2.cpp and
// reversed_avx2.cpp, which supply the break masks. Everything here is internal to those files.
//
// Bounds. Two things hold for every access the walk makes, and the fast paths below lean on
// them rather than testing each access:
//   reads:  every byte read from the view lies in [0, length);
//   writes: every byte stored in the gather buffer lies in [0, EXPORT_BLOCK_SIZE).
// Neither follows from the segments alone, because short segments are moved as whole words that
// run past their ends, in the view and in the buffer. What keeps each kind of access inside:
// - Window masks read the 64 bytes under a window's top, only while top >= 64; `top` starts at
//   the length and only falls, by 64 or to where Skip stops. The bytes under 64 are read as one
//   window at 0 when the view has 64 bytes, and from a padded copy when it has fewer.
// - Skip reads whole blocks under the position it is given, none under 0 (reversed_*.cpp).
// - Exact copies (PutExact, CopyBytes) take view[start, end) with start <= end <= length, and
//   store them at the fill after a write whenever fill + (end - start) would pass the buffer.
// - Word moves (PutRoomy, MoveMarked) read up to GATHER_MOVE bytes from the segment's start and
//   store as many from the fill, whatever the segment's length. Each rests on two conditions:
//   (a) start + GATHER_MOVE <= length. The first loop of WalkReversed takes every window whose
//       top lies within GATHER_MOVE of the end by exact copies; any later start lies at most at
//       its window's top, which is at least GATHER_MOVE below the end.
//   (b) start >= floor = fill + end - GATHER_ROOM (see WalkState): the fill after the segment is
//       then at most GATHER_ROOM, so GATHER_MOVE bytes stored from the fill before it stay in the
//       buffer (with a byte to spare, as no segment is empty). A dense window's one-word moves need
//       only start >= WordFloor, which leaves EXPORT_BLOCK_SIZE - Width. Each loop tests (b) before
//       it moves: PutQueued against its queued starts (FirstBelow), PutDense against the window's
//       lowest start, which lies above top - 64, and PutDenseNearFloor mark by mark (RoomyMarks);
//       what fails the test goes by PutSlow, the exact way.
// With TOLVAR_CHECK_BOUNDS defined (the sanitize build) every read of the view and every access
// to the gather buffer is checked against these bounds, and the first outside them aborts: the
// unit tests and the fuzz target check both on every run.
#pragma once

#include "emit.h"

#if defined(TOLVAR_CHECK_BOUNDS)
#include <stdio.h>
#include <stdlib.h>

// The view and the gather buffer of the walk running on this thread.
static thread_local const unsigned char *checkedView, *checkedGather;
static thread_local uint64_t checkedLength;

// Aborts unless [first, first + count) lies inside [base, base + size).
static inline void CheckInside(const char *what, const unsigned char *base, uint64_t size,
                               const unsigned char *first, uint64_t count)
{
    // An offset below the base wraps round to one above any size.
    uint64_t offset = (uint64_t)((uintptr_t)first - (uintptr_t)base);
    if (count != 0 && (offset > size || count > size - offset)) {
        fprintf(stderr, "reversed walk: %s of [%lld, %lld) outside [0, %llu)\n", what,
                (long long)offset, (long long)(offset + count), (unsigned long long)size);
        abort();
    }
}

#define WALK_BOUNDS(view, length, gather)                                                          \
    (checkedView = (view), checkedLength = (length), checkedGather = (gather))
#define CHECK_VIEW(first, count) CheckInside("view read", checkedView, checkedLength, first, count)
#define CHECK_GATHER(first, count)                                                                 \
    CheckInside("gather buffer access", checkedGather, EXPORT_BLOCK_SIZE, first, count)
#else
#define WALK_BOUNDS(view, length, gather) ((void)0)
#define CHECK_VIEW(first, count) ((void)0)
#define CHECK_GATHER(first, count) ((void)0)
#endif

// A segment is moved into the gather buffer in whole words of the build's width, up to
// GATHER_MOVE bytes before the rest of a longer one is copied exactly, so that moves do not
// branch on each length; GATHER_ROOM is the most the fill may reach after such a move (see
// Bounds at the top).
#define GATHER_MOVE 128u
#define GATHER_ROOM (EXPORT_BLOCK_SIZE - GATHER_MOVE)

// Segment starts found in sparse windows wait here, highest first, so that the loop moving
// them runs many times in a row instead of a few times per window.
#define PENDING_STARTS 128u

// Masks have one bit per byte of a 64-byte window at `base`, in file order: bit i stands for
// byte base + i. A break mask marks the bytes that are CR or LF. A mark in an ends mask says
// that byte base + i and the byte above it differ in kind, so a segment starts at base + i + 1.

// `Mask` (plain or turned) of the 64 bytes of the view at `bytes`.
template <uint64_t (*Mask)(const unsigned char *)>
static inline __attribute__((always_inline)) uint64_t ViewMask(const unsigned char *bytes)
{
    CHECK_VIEW(bytes, 64);
    return Mask(bytes);
}

// Bits set in a 64-bit mask; a few shifts where the processor may lack the instruction.
static inline uint64_t CountBits(uint64_t x)
{
#if defined(WALK_BMI) && defined(__x86_64__)
    // POPCNT by itself: the builtin adds a clearing of the target register first, against a
    // false dependency on it that some older processors have; one instruction more a window.
    uint64_t count;
    __asm__("popcntq %1, %0" : "=r"(count) : "rm"(x) : "cc");
    return count;
#elif defined(WALK_BMI)
    return (uint64_t)__builtin_popcountll(x);
#else
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
#endif
}

// The position of the highest mark. For a mask of 0 the value is unspecified: the walk stores
// such a value only in queue slots past the count, which are never read.
static inline uint64_t HighestMark(uint64_t marks)
{
#if defined(WALK_LZCNT) && defined(__x86_64__)
    // LZCNT rather than BSR, which takes several times as long on some processors (0 gives
    // 127), and by itself: the builtin adds a clearing of the target register first (see
    // CountBits).
    uint64_t zeros;
    __asm__("lzcntq %1, %0" : "=r"(zeros) : "rm"(marks) : "cc");
    return 63 ^ zeros;
#elif defined(__x86_64__)
    // BSR itself, because the builtin for it leaves a mask of 0 undefined behaviour.
    uint64_t position;
    __asm__("bsrq %1, %0" : "=r"(position) : "rm"(marks) : "cc");
    return position;
#else
    return 63 ^ (uint64_t)__builtin_clzll(marks | 1);
#endif
}

// The marks without bit `mark`, for any `mark` (only its low six bits count, as in BTR).
static inline uint64_t WithoutMark(uint64_t marks, uint64_t mark)
{
#if defined(__x86_64__)
    __asm__("btrq %1, %0" : "+r"(marks) : "r"(mark) : "cc");
    return marks;
#else
    return marks & ~(1ull << (mark & 63));
#endif
}

// 1 when every lane of Width / 2 bits holds a mark: then no two marks in a row lie Width or
// more bytes apart, so each segment between them fits in one word.
template <uint32_t Width>
static inline int EveryLaneMarked(uint64_t ends)
{
    const uint64_t lowBits = Width == 32 ? 0x0001000100010001ull : 0x0101010101010101ull;
    static_assert(Width == 32 || Width == 16, "lanes of 16 or 8 bits");
    return ((ends - lowBits) & ~ends & (lowBits << (Width / 2 - 1))) == 0;
}

// Copies n bytes exactly, from the view into the gather buffer, with a few whole-word moves:
// two overlapping moves cover any length between one width and twice that width. Every move
// lies inside the n bytes.
static inline void CopyBytes(unsigned char *to, const unsigned char *from, uint32_t n)
{
    CHECK_GATHER(to, n);
    CHECK_VIEW(from, n);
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

// Emits view[start, end) by the rules exactly: flush first when it does not fit, bypass the
// buffer from a whole block up, copy exactly otherwise. Returns the new fill (the sink
// remembers a failed write).
static __attribute__((noinline)) uint64_t PutExact(ExportSink *sink, const unsigned char *view,
                                                   uint64_t start, uint64_t end,
                                                   unsigned char *gather, uint64_t fill)
{
    uint64_t n = end - start;
    if (fill + n > EXPORT_BLOCK_SIZE || n > EXPORT_BLOCK_SIZE) {
        if (fill != 0) {
            CHECK_GATHER(gather, fill);
            EmitRun(sink, gather, fill);
        }
        fill = 0;
    }
    if (n >= EXPORT_BLOCK_SIZE) {
        const unsigned char *from = view + start;
        CHECK_VIEW(from, n);
        EmitRun(sink, from, n);
        return 0;
    }
    CopyBytes(gather + fill, view + start, (uint32_t)n);
    return fill + n;
}

// Where the walk stands: the gather buffer's fill, and the end of the segment being walked
// into (everything from it up has been emitted). Kept in locals of the walk, which the steps
// below update through pointers.
//
// Between two writes of the buffer, every segment moved in adds its length to the fill and
// takes the same from the end, so fill + end stays the same. Two things rest on that: `floor`,
// the lowest segment start that keeps the fill at most GATHER_ROOM, is fill + end - GATHER_ROOM
// and needs updating only after a write; and the segment ending at e goes to the buffer at
// fill + end - e, wherever e lies, which lets a window's segments be moved without adding up
// their lengths (MoveMarked).
struct WalkState {
    uint64_t end;
    uint64_t floor;
    uint64_t fill;
};

static inline uint64_t FloorFor(uint64_t end, uint64_t fill)
{
    return end + fill > GATHER_ROOM ? end + fill - GATHER_ROOM : 0;
}

static inline __attribute__((always_inline)) int PutSlow(ExportSink *sink,
                                                         const unsigned char *view,
                                                         unsigned char *gather, WalkState *w,
                                                         uint64_t start)
{
    w->fill = PutExact(sink, view, start, w->end, gather, w->fill);
    w->end = start;
    w->floor = FloorFor(start, w->fill);
    return !sink->pacing.failed;
}

// One word of `Width` bytes from the view into the gather buffer, by `Move`.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) void MoveWord(unsigned char *to,
                                                           const unsigned char *from)
{
    CHECK_GATHER(to, Width);
    CHECK_VIEW(from, Width);
    Move(to, from);
}

// Emits view[start, end) where start meets (a) and (b) of Bounds. It is moved as words of
// `Width` bytes: one, then the rest of GATHER_MOVE bytes only past the first, and the rest of a
// longer one exactly. The bytes moved past the segment are overwritten by the next one or never
// written out.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) void PutRoomy(unsigned char *gather,
                                                           const unsigned char *view, WalkState *w,
                                                           uint64_t start)
{
    uint64_t n = w->end - start;
    unsigned char *to = gather + w->fill;
    const unsigned char *from = view + start;
    MoveWord<Width, Move>(to, from);
    if (n > Width) {
        for (uint32_t i = Width; i < GATHER_MOVE; i += Width)
            MoveWord<Width, Move>(to + i, from + i);
        if (__builtin_expect(n > GATHER_MOVE, 0))
            CopyBytes(to + GATHER_MOVE, from + GATHER_MOVE, (uint32_t)n - GATHER_MOVE);
    }
    w->fill += n;
    w->end = start;
}

// The first of the starts (strictly falling) that lies below `floor`, or `past`: halving the
// span by arithmetic rather than a branch, which would go either way at random.
static inline const uint64_t *FirstBelow(const uint64_t *starts, const uint64_t *past,
                                         uint64_t floor)
{
    uint64_t n = (uint64_t)(past - starts);
    while (n > 1) {
        uint64_t half = n / 2;
        starts += half & (0 - (uint64_t)(starts[half - 1] >= floor));
        n -= half;
    }
    return starts + (n == 1 && *starts >= floor);
}

// Emits the queued starts, highest first. Those that leave room come first and go by with no
// test of their own; at the first that does not, a write is due, after which the rest may
// leave room again. Out of line: it runs once per PENDING_STARTS starts or fewer, and the
// loop that queues them keeps its registers.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static __attribute__((noinline)) int PutQueued(ExportSink *sink, const unsigned char *view,
                                               unsigned char *gather, WalkState *state,
                                               const uint64_t *starts, const uint64_t *past)
{
    // A copy the moves into the buffer cannot be taken to overwrite, so it stays in registers.
    WalkState w = *state;
    int ok = 1;
    while (starts != past) {
        const uint64_t *roomy = past[-1] >= w.floor ? past : FirstBelow(starts, past, w.floor);
        // Two a turn, so that the end is never copied from one register into another. Only
        // with a start below `roomy`, so that `roomy - 1` never points before the queue.
        if (starts != roomy) {
            for (; starts < roomy - 1; starts += 2) {
                PutRoomy<Width, Move>(gather, view, &w, starts[0]);
                PutRoomy<Width, Move>(gather, view, &w, starts[1]);
            }
            if (starts != roomy)
                PutRoomy<Width, Move>(gather, view, &w, *starts++);
        }
        if (starts != past && !PutSlow(sink, view, gather, &w, *starts++)) {
            ok = 0;
            break;
        }
    }
    *state = w;
    return ok;
}

// Moves `Words` words of `Width` bytes.
template <uint32_t Width, uint32_t Words, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) void MoveWords(unsigned char *to,
                                                            const unsigned char *from)
{
    for (uint32_t i = 0; i < Words; i++)
        MoveWord<Width, Move>(to + i * Width, from + i * Width);
}

// Dense windows count their marks down from the window's top instead: a turned mask has bit k
// for the byte k below the top byte (base + 63 - k), so a mark at k starts a segment at
// top - k. Its lowest bit is then the highest mark, which the processor finds and clears in
// two independent steps (TZCNT, BLSR); the loop over a short line's marks does not wait on a
// search for each.

// The lowest set bit's position, 64 for 0.
static inline uint64_t LowestBit(uint64_t x)
{
#if defined(WALK_BMI) && defined(__x86_64__)
    // TZCNT by itself: the builtin adds a clearing of the target register first (see
    // CountBits), one instruction more a segment of short lines.
    uint64_t position;
    __asm__("tzcntq %1, %0" : "=r"(position) : "rm"(x) : "cc");
    return position;
#else
    return x == 0 ? 64 : (uint64_t)__builtin_ctzll(x);
#endif
}

// Moves the segments that start at the turned marks `down` of the window under `top`, highest
// first, each as `Words` words from its start. The caller has made sure that each fits in
// them, from the current end down, and that every start meets (b) of Bounds (WordFloor for one
// word). By the invariant at WalkState, the segment ending at top - prev goes to
// fill + end - top + prev: one subtraction a segment (for its start), and no lengths to add
// up. Two marks a turn, so that neither needs copying into the other's register.
template <uint32_t Width, uint32_t Words, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) void MoveMarked(unsigned char *gather,
                                                             const unsigned char *view,
                                                             WalkState *w, uint64_t top,
                                                             uint64_t down)
{
    // Where the segment ending at the top would go; after a write in the window the end lies
    // below the top, and this below the buffer.
    int64_t to = (int64_t)(w->fill + w->end) - (int64_t)top;
    const unsigned char *from = view + top;
    uint64_t last = HighestMark(down);             // the lowest mark, where the end comes to
    int64_t prev = (int64_t)top - (int64_t)w->end; // the end, as a mark would give it
    for (;;) {
        int64_t mark = (int64_t)LowestBit(down);
        down &= down - 1;
        MoveWords<Width, Words, Move>(gather + (to + prev), from - mark);
        if (down == 0)
            break;
        prev = (int64_t)LowestBit(down);
        down &= down - 1;
        MoveWords<Width, Words, Move>(gather + (to + mark), from - prev);
        if (down == 0)
            break;
    }
    w->fill += w->end - (top - last);
    w->end = top - last;
}

// The turned marks of the window under `top` whose segment starts are at least the floor.
static inline uint64_t RoomyMarks(uint64_t down, uint64_t top, uint64_t floor)
{
    if (floor + 63 <= top)
        return down;
    return floor > top ? 0 : down & ~0ull >> (63 - (top - floor));
}

// The lowest start that keeps the fill at most EXPORT_BLOCK_SIZE - Width: enough room for
// segments moved as one word each. The floor with Width in place of GATHER_MOVE.
template <uint32_t Width>
static inline uint64_t WordFloor(const WalkState *w)
{
    return w->floor > GATHER_MOVE - Width ? w->floor - (GATHER_MOVE - Width) : 0;
}

// A dense window near the floor, where a write is due: the marks whose starts leave room go
// as PutDense moves them, as far down as they do; the next one goes the exact way, after which
// the rest may leave room again. Out of line: it runs about once per write.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static __attribute__((noinline)) int PutDenseNearFloor(ExportSink *sink, const unsigned char *view,
                                                       unsigned char *gather, WalkState *state,
                                                       uint64_t top, uint64_t down)
{
    WalkState w = *state;
    int inWords = EveryLaneMarked<Width>(down), ok = 1;
    for (;;) {
        uint64_t start = top - LowestBit(down);
        uint64_t roomy = 0;
        if (inWords && w.end - start <= Width)
            roomy = RoomyMarks(down, top, WordFloor<Width>(&w));
        if (roomy != 0) {
            MoveMarked<Width, 1, Move>(gather, view, &w, top, roomy);
        } else if ((roomy = RoomyMarks(down, top, w.floor)) != 0) {
            PutRoomy<Width, Move>(gather, view, &w, start);
            if ((roomy & (roomy - 1)) != 0)
                MoveMarked<Width, 64 / Width, Move>(gather, view, &w, top, roomy & (roomy - 1));
        }
        down ^= roomy;
        if (down == 0)
            break;
        uint64_t mark = LowestBit(down);
        down &= down - 1;
        if (!PutSlow(sink, view, gather, &w, top - mark)) {
            ok = 0;
            break;
        }
        if (down == 0)
            break;
    }
    *state = w;
    return ok;
}

// A window with five marks or more (short lines), given turned: its segments are emitted
// straight away. When every one from the top down fits in one word (a mark in every lane
// keeps those between marks within one), each is one move; otherwise the top one, which may
// reach far above the window, is put on its own, and the ones below it, which lie inside the
// window, are moved as 64 bytes each.
template <uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) int PutDense(ExportSink *sink,
                                                          const unsigned char *view,
                                                          unsigned char *gather, WalkState *w,
                                                          uint64_t top, uint64_t down)
{
    uint64_t start = top - LowestBit(down);
    // Every start lies above top - 64, so all meet (b) when top - 64 does. For one-word moves
    // that is top - 64 >= WordFloor, tested as top - 64 + (GATHER_MOVE - Width) >= floor, which
    // holds as well when WordFloor is 0.
    if (EveryLaneMarked<Width>(down) && w->end - start <= Width &&
        top + (GATHER_MOVE - Width - 64) >= w->floor) {
        MoveMarked<Width, 1, Move>(gather, view, w, top, down);
        return 1;
    }
    if (top - 64 >= w->floor) {
        PutRoomy<Width, Move>(gather, view, w, start);
        down &= down - 1;
        if (down != 0)
            MoveMarked<Width, 64 / Width, Move>(gather, view, w, top, down);
        return 1;
    }
    WalkState copy = *w;
    int ok = PutDenseNearFloor<Width, Move>(sink, view, gather, &copy, top, down);
    *w = copy;
    return ok;
}

// The marks of a window whose byte above has kind `above` (bit 63): bytes whose kind differs
// from the byte above them.
static inline uint64_t EndsOf(uint64_t mask, uint64_t above)
{
    return mask ^ (mask >> 1 | above);
}

// Where the walk's windows stand: the bytes below `top` are still to be looked at; bit 63 of
// `above` says whether the byte at `top` is a break; `before` is the break mask of the window
// above (nonzero when it held a break); `ends` hands a dense window from one loop to the
// other.
struct WindowState {
    uint64_t top;
    uint64_t above;
    uint64_t before;
    uint64_t ends;
};

// The sparse windows from the top down (lines of typical length and longer): a window with
// at most four marks queues their starts in two or four slots, whatever the count, and the
// queue is emitted in one loop that runs many times in a row. Stretches without a break are
// passed by `Skip`. Stops at the first window with five marks or more, with what is queued
// emitted, the window's ends in `ends` and `top` under it; or at the last whole window.
// Out of line, like the dense loop, so that each loop has the registers to itself.
template <uint64_t (*Mask)(const unsigned char *),
          uint64_t (*Skip)(const unsigned char *, uint64_t), uint32_t Width,
          void (*Move)(unsigned char *, const unsigned char *)>
static __attribute__((noinline)) int WalkSparse(ExportSink *sink, const unsigned char *view,
                                                unsigned char *gather, WalkState *w,
                                                WindowState *windows)
{
    uint64_t pending[PENDING_STARTS + 4];
    uint64_t *queued = pending; // past the last start queued
    uint64_t top = windows->top, above = windows->above, before = windows->before, ends = 0;
    while (top >= 64) {
        top -= 64; // now the window's base
        uint64_t mask = ViewMask<Mask>(view + top);
        if ((mask | before) == 0) {
            // Two windows in a row without a break: inside a long line, where the blocks below
            // without a break go by with a cheaper test. Nothing is marked there, and the byte
            // above the next window stays text.
            top = Skip(view, top);
            continue;
        }
        ends = EndsOf(mask, above);
        above = mask << 63;
        before = mask;
        uint64_t count = CountBits(ends);
        if (count > 4)
            break;
        // The slots past the count take unspecified starts, which the next window overwrites
        // or nothing reads.
        uint64_t mark = HighestMark(ends);
        queued[0] = top + 1 + mark;
        ends = WithoutMark(ends, mark);
        queued[1] = top + 1 + HighestMark(ends);
        if (__builtin_expect(count > 2, 0)) {
            ends = WithoutMark(ends, HighestMark(ends));
            mark = HighestMark(ends);
            queued[2] = top + 1 + mark;
            queued[3] = top + 1 + HighestMark(WithoutMark(ends, mark));
        }
        ends = 0;
        queued += count;
        if (queued > pending + PENDING_STARTS - 4) {
            if (!PutQueued<Width, Move>(sink, view, gather, w, pending, queued))
                return 0;
            queued = pending;
        }
    }
    windows->top = top;
    windows->above = above;
    windows->before = before;
    windows->ends = ends;
    return queued == pending || PutQueued<Width, Move>(sink, view, gather, w, pending, queued);
}

// The dense windows (short lines): starting with the one handed over in `ends`, each emits
// its segments straight away. Dense text goes on dense: the windows below get their marks
// turned straight from the bytes, until one has four marks or fewer.
template <uint64_t (*MaskTurned)(const unsigned char *), uint64_t (*Turn)(uint64_t), uint32_t Width,
          void (*Move)(unsigned char *, const unsigned char *)>
static __attribute__((noinline)) int WalkDense(ExportSink *sink, const unsigned char *view,
                                               unsigned char *gather, WalkState *state,
                                               WindowState *windows)
{
    // A copy the moves into the buffer cannot be taken to overwrite, so it stays in registers.
    WalkState w = *state;
    uint64_t top = windows->top, above = windows->above >> 63, before = 1; // `above` in bit 0
    // After a failed write the walk stops, so the state need not be handed back then.
    if (!PutDense<Width, Move>(sink, view, gather, &w, top + 64, Turn(windows->ends)))
        return 0;
    while (top >= 64) {
        uint64_t base = top - 64;
        uint64_t turned = ViewMask<MaskTurned>(view + base);
        uint64_t down = turned ^ (turned << 1 | above);
        above = turned >> 63;
        top = base;
        uint64_t count = CountBits(down);
        if (count != 0 && !PutDense<Width, Move>(sink, view, gather, &w, top + 64, down))
            return 0;
        if (count <= 4) {
            before = turned;
            break;
        }
    }
    *state = w;
    windows->top = top;
    windows->above = above << 63;
    windows->before = before;
    windows->ends = 0;
    return 1;
}

// The walk goes down the file in 64-byte windows. In each it marks the bytes where a segment
// ends (its kind differs from the byte above it); the byte above each mark starts a segment,
// and every segment ends where the one above it starts, so one pass over the marks serves
// both kinds and needs no scan per segment. Empty segments write nothing, so never visiting
// them changes no write. Sparse and dense windows each have a loop of their own (WalkSparse,
// WalkDense); either way the branches that remain follow the kind of text, not each line.
//
// `Mask` gives the break mask of the 64 bytes at a pointer and `MaskTurned` the same turned
// round (bit i to bit 63 - i), as `Turn` turns a mask; `Skip` moves a position down past
// bytes without a break, in blocks, and returns where it stopped; `Move` moves `Width` bytes,
// the widest move the build has.
template <uint64_t (*Mask)(const unsigned char *), uint64_t (*MaskTurned)(const unsigned char *),
          uint64_t (*Turn)(uint64_t), uint64_t (*Skip)(const unsigned char *, uint64_t),
          uint32_t Width, void (*Move)(unsigned char *, const unsigned char *)>
static inline __attribute__((always_inline)) int WalkReversed(ExportSink *sink,
                                                              const unsigned char *view,
                                                              uint64_t length,
                                                              unsigned char *gather)
{
    WALK_BOUNDS(view, length, gather);
    WalkState w = {length, FloorFor(length, 0), 0};
    uint64_t top = length; // the bytes below this are still to be looked at
    uint64_t above = 0;    // bit 63: whether the byte at `top` is a break
    if (length >= 64) {
        // No segment ends at the last byte: take the byte above it to be of its kind.
        above = ViewMask<Mask>(view + length - 64) & 1ull << 63;
    }

    // The windows whose starts lie within GATHER_MOVE of the end: exact copies only, which
    // keeps (a) of Bounds for every start after them.
    while (top >= 64 && top + GATHER_MOVE > length) {
        uint64_t base = top - 64;
        uint64_t mask = ViewMask<Mask>(view + base);
        uint64_t ends = EndsOf(mask, above);
        above = mask << 63;
        top = base;
        while (ends != 0) {
            uint64_t mark = HighestMark(ends);
            ends = WithoutMark(ends, mark);
            if (!PutSlow(sink, view, gather, &w, base + 1 + mark))
                return 0;
        }
    }

    // From here every start lies at most `top` (the top of its window), so GATHER_MOVE bytes
    // below the end of the view. A first window is not skipped.
    WindowState windows = {top, above, 1, 0};
    while (windows.top >= 64) {
        if (!WalkSparse<Mask, Skip, Width, Move>(sink, view, gather, &w, &windows))
            return 0;
        if (windows.ends != 0 &&
            !WalkDense<MaskTurned, Turn, Width, Move>(sink, view, gather, &w, &windows))
            return 0;
    }
    top = windows.top;
    above = windows.above;

    if (top != 0) {
        // The bytes under 64: a window at 0, overlapping the last one or padded past a short
        // file. Only ends under `top` are new, and the file's last byte ends no segment.
        uint64_t mask;
        if (length >= 64) {
            mask = ViewMask<Mask>(view);
        } else {
            // A file shorter than the window: pad it with bytes that are not breaks.
            unsigned char padded[64];
            for (uint64_t i = 0; i < 64; i++)
                padded[i] = i < length ? view[i] : 0;
            mask = Mask(padded);
        }
        uint64_t ends = EndsOf(mask, above);
        uint64_t limit = top == length ? top - 1 : top;
        ends &= limit == 0 ? 0 : ~0ull >> (64 - limit);
        while (ends != 0) {
            uint64_t mark = HighestMark(ends);
            ends = WithoutMark(ends, mark);
            if (!PutSlow(sink, view, gather, &w, mark + 1))
                return 0;
        }
    }
    if (!PutSlow(sink, view, gather, &w, 0))
        return 0;
    if (w.fill != 0) {
        CHECK_GATHER(gather, w.fill);
        EmitRun(sink, gather, w.fill);
    }
    return !sink->pacing.failed;
}
