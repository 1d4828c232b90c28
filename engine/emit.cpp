// Both export orders over a block of bytes: the forward order and the closing CR LF here, the
// reversed walk in the build that suits the processor (reversed_sse2.cpp, reversed_avx2.cpp).
#include "emit.h"

#include <cpuid.h>

#include "reversed.h"

// The most writes of the pace that go through before a doubled pace is tried again.
#define MOST_PATIENCE 64u

// The largest power of two below `count`, which is 2 or more: the next count of a search for
// the room, in counts that tile a block.
static uint32_t BelowPowerOfTwo(uint32_t count)
{
    return 1u << (31 - __builtin_clz(count - 1));
}

// Whether the room is sounded after this many waits in a row: after 64, 128 and 256, then
// after every 256. Not sooner, for a reader held up for a moment may have read part of the
// pipe, and a sounding then makes the count that follows as small as that part; and not
// often, so that a reader paused for long costs a few writes a second.
static int SoundAfter(uint32_t waits)
{
    return waits >= 64 && (waits % 256 == 0 || (waits & (waits - 1)) == 0);
}

// A write of `ask` took nothing. A count above the pace a probe doubled goes back to that pace
// at once. A count no write has taken yet, asked before any wait, or one of a sounding: the
// room is smaller than the count, so a smaller one is asked at once. Otherwise the output is
// full: wait for the reader and ask the same again, until it goes through or the room is
// sounded.
static void TookNothing(ExportSink *sink, uint32_t ask)
{
    sink->streak = 0;
    if (sink->probing && ask > sink->resumePace) {
        uint32_t patience = sink->patience != 0 ? sink->patience : 1;
        sink->patience = patience < MOST_PATIENCE ? patience * 2 : MOST_PATIENCE;
        sink->probing = 0;
        sink->pace = sink->resumePace;
        return;
    }
    int unknown = ask > sink->fits && !sink->takesParts && sink->waits == 0;
    if (ask > 1 && (unknown || sink->sounding)) {
        sink->pace = BelowPowerOfTwo(ask);
        return;
    }
    // The output is full, which says nothing about the room its reader leaves once it has
    // read: a sounding that got down to one byte, or a doubled pace not yet tried, go back to
    // the pace before them.
    if (sink->sounding || sink->probing)
        sink->pace = sink->resumePace;
    else if (sink->fits == 0)
        sink->pace = 0;
    sink->sounding = 0;
    sink->probing = 0;
    sink->waits = sink->waits < 0xFFFFFFFFu ? sink->waits + 1 : sink->waits;
    if (sink->wait != NULL)
        sink->wait(sink->target, sink->waits);
    // A target that takes what fits takes any room there is: only one that takes writes whole
    // can leave room that the count never fits.
    if (ask > 1 && !sink->takesParts && SoundAfter(sink->waits)) {
        sink->sounding = 1;
        sink->resumePace = sink->pace;
    }
}

// A write of `ask` went through whole after waits or with a pace (`fits` is already counted).
// A count above the pace a probe doubled says the probe went through; only a write of the
// whole pace says that the pace fits.
static void WentThrough(ExportSink *sink, uint32_t ask, uint32_t most)
{
    // A count a sounding found is doubled again from the next write on, back to the pace the
    // pipe took before if the room it found was a passing one.
    if (sink->sounding) {
        sink->sounding = 0;
        sink->patience = 1;
        sink->streak = 0;
    }
    sink->waits = 0;
    if (sink->probing && ask > sink->resumePace) {
        sink->probing = 0;
        sink->patience = 1;
    }
    if (sink->pace == 0 || ask != sink->pace)
        return;
    uint32_t patience = sink->patience != 0 ? sink->patience : 1;
    if (++sink->streak < patience)
        return;
    sink->streak = 0;
    // A doubled pace that reaches the full count is dropped; the full count is tried as any
    // count larger than those taken so far is.
    sink->probing = sink->pace < most / 2;
    sink->resumePace = sink->pace;
    sink->pace = sink->probing ? sink->pace * 2 : 0;
}

// A write took part of its count, all the room there was: such a target takes what fits, so
// no count needs to be looked for, and a write that takes nothing finds it full.
static void TookPart(ExportSink *sink, uint32_t written)
{
    sink->waits = 0;
    sink->sounding = 0;
    sink->probing = 0;
    sink->takesParts = 1;
    sink->pace = 0;
    if (written > sink->fits)
        sink->fits = written;
}

int EmitRun(ExportSink *sink, const unsigned char *bytes, uint64_t count)
{
    while (count != 0 && !sink->failed) {
        uint32_t most = sink->largest != 0 ? sink->largest : EXPORT_WRITE_LIMIT;
        uint32_t ask = count > most ? most : (uint32_t)count;
        if (sink->pace != 0 && sink->pace < ask)
            ask = sink->pace;
        uint32_t written = 0;
        int result = sink->write(sink->target, bytes, ask, &written);
        // A count above the request would walk past the bytes given. What went out is counted
        // whatever the answer, so that the retry after a partial transfer starts after it.
        if (written > ask)
            written = ask;
        bytes += written;
        count -= written;
        if (result == EXPORT_WRITE_TOO_LARGE && ask > EXPORT_BLOCK_SIZE) {
            uint32_t half = ask / 2;
            sink->largest = half > EXPORT_BLOCK_SIZE ? half : EXPORT_BLOCK_SIZE;
            continue;
        }
        if (result != EXPORT_WRITE_TAKEN) {
            sink->failed = 1;
            break;
        }
        if (written == ask) {
            // The rest only matters once a write has taken nothing or too little: where every
            // write goes through whole, this is all each costs.
            if (ask > sink->fits)
                sink->fits = ask;
            if ((sink->pace | sink->waits) != 0)
                WentThrough(sink, ask, most);
        } else if (written != 0)
            TookPart(sink, written);
        else
            TookNothing(sink, ask);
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

int CpuHasAvx2(void)
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    // The processor has AVX and POPCNT and the system saves the wide registers (OSXSAVE, then
    // XCR0 bits 1 and 2), leaf 7 reports AVX2 and BMI1, and leaf 0x80000001 LZCNT.
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX) || !(c & bit_POPCNT))
        return 0;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6)
        return 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return 0;
    if ((b & bit_AVX2) == 0 || (b & bit_BMI) == 0)
        return 0;
    if (!__get_cpuid(0x80000001, &a, &b, &c, &d))
        return 0;
    return (c & bit_LZCNT) != 0;
}

int EmitReversed(ExportSink *sink, const unsigned char *view, uint64_t length,
                 unsigned char *gather)
{
    // Asked once per process; the answer cannot change while it runs.
    static int avx2 = -1;
    if (avx2 < 0)
        avx2 = CpuHasAvx2();
    return avx2 ? EmitReversedAvx2(sink, view, length, gather)
                : EmitReversedSse2(sink, view, length, gather);
}
