// Both export orders over a block of bytes: the forward order and the closing CR LF here, the
// reversed walk in the build that suits the processor (reversed_sse2.cpp, reversed_avx2.cpp).
#include "emit.h"

#include <cpuid.h>

#include "reversed.h"

int EmitRun(ExportSink *sink, const unsigned char *bytes, uint64_t count)
{
    // A non-blocking pipe on Windows takes a write only whole, and only once it fits in the
    // room its reader has left, so a count that took nothing is halved until one fits.
    uint32_t backedOff = 0; // the count to ask after writes that took nothing; 0 for the full one
    while (count != 0 && !sink->failed) {
        uint32_t most = sink->largest != 0 ? sink->largest : EXPORT_WRITE_LIMIT;
        uint32_t ask = count > most ? most : (uint32_t)count;
        if (backedOff != 0 && backedOff < ask)
            ask = backedOff;
        uint32_t written = 0;
        int result = sink->write(sink->target, bytes, ask, &written);
        if (result == EXPORT_WRITE_TOO_LARGE && ask > EXPORT_BLOCK_SIZE) {
            uint32_t half = ask / 2;
            sink->largest = half > EXPORT_BLOCK_SIZE ? half : EXPORT_BLOCK_SIZE;
            continue;
        }
        if (result != EXPORT_WRITE_TAKEN) {
            sink->failed = 1;
            break;
        }
        // A count above the request would walk past the bytes given.
        if (written > ask)
            written = ask;
        if (written == 0) {
            backedOff = ask > 1 ? ask / 2 : 1;
            continue;
        }
        backedOff = 0;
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
