// Both export orders over a block of bytes: the write loop (paced by pace.h), the forward order
// and the closing CR LF here, the reversed walk in the build that suits the processor (reversed_*).
#include "emit.h"

#include <cpuid.h>

#include "reversed.h"

int EmitRun(ExportSink *sink, const unsigned char *bytes, uint64_t count)
{
    ExportPace *pacing = &sink->pacing;
    while (count != 0 && !pacing->failed) {
        uint32_t most = pacing->largest != 0 ? pacing->largest : EXPORT_WRITE_LIMIT;
        uint32_t ask = count > most ? most : (uint32_t)count;
        if (pacing->pace != 0 && pacing->pace < ask)
            ask = pacing->pace;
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
            pacing->largest = half > EXPORT_BLOCK_SIZE ? half : EXPORT_BLOCK_SIZE;
            continue;
        }
        if (result != EXPORT_WRITE_TAKEN) {
            pacing->failed = 1;
            break;
        }
        if (written == ask) {
            // The rest only matters once a write has taken nothing or too little: where every
            // write goes through whole, this is all each costs.
            if (ask > pacing->fits)
                pacing->fits = ask;
            if ((pacing->pace | pacing->waits) != 0)
                WentThrough(pacing, ask, most);
        } else if (written != 0)
            TookPart(pacing, written);
        else if (TookNothing(pacing, ask)) {
            // The output is full: the reader is given the time to make room.
            if (sink->wait != NULL)
                sink->wait(sink->target, pacing->waits);
            AfterWait(pacing, ask);
        }
    }
    return !pacing->failed;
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
    return !sink->pacing.failed;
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
