// A write target for the export core that records what it was asked to write, so tests can
// compare bytes and write sizes; it can also cut writes short, take them only whole as a
// non-blocking pipe does, refuse large ones (after taking part of them), or fail one of them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "emit.h"

struct Recording {
    std::string bytes;
    std::vector<uint64_t> sizes;                // the count asked of each write
    std::vector<const unsigned char *> sources; // where each write read from
    std::vector<int> results;                   // what each write returned
    uint32_t mostPerWrite = 0xFFFFFFFFu;        // a write takes at most this many bytes
    long failingWrite = -1;                     // the index of the write that fails, if any
    bool keepBytes = true;                      // huge inputs are counted, not copied
    // A pipe of this many bytes, as a non-blocking one behaves on Windows: a write is taken
    // only whole, and only when it fits in the room left; otherwise it takes nothing. Its
    // reader frees `readerFrees` bytes before each write. 0: no such pipe.
    uint32_t pipeSize = 0;
    uint32_t readerFrees = 0;
    uint32_t pipeHeld = 0;
    uint32_t tooLargeAbove = 0;     // a larger count is refused as too large; 0: none is
    uint32_t partBeforeRefusal = 0; // a refused count first takes this many of its bytes
    long tookNothing = 0;           // writes that went through with 0 bytes
    long callLimit = 1000000;       // past this many writes every write fails, so a loop that
                                    // never ends fails the test instead of hanging it
    // How else the pipe's reader may behave: the pipe takes what fits of a write instead of
    // the whole or nothing; the reader empties it every `emptyEvery` units of time instead of
    // freeing `readerFrees` bytes before each write; from write number `wakesAfter` on, the
    // reader takes everything.
    bool takesPart = false;
    double emptyEvery = 0;
    long wakesAfter = -1;
    // From write number `shrinksAt` on, the pipe holds `shrinksTo` bytes; for the `pausesFor`
    // writes from number `pausesAt` on, its reader frees nothing.
    long shrinksAt = -1;
    uint32_t shrinksTo = 0;
    long pausesAt = -1;
    long pausesFor = 0;
    // Time as the writer spends it: a write that takes anything costs 20 units and 1 a KiB,
    // one that takes nothing 1 unit, and a wait lasts until the reader next empties the pipe
    // (1 unit for a reader that frees room before each write).
    double now = 0;
    double nextEmpty = 0;
    long tookSome = 0;      // writes that took anything
    long waits = 0;         // calls of the wait operation
    long waitsInSearch = 0; // of them, those right after a count larger than any taken so
                            // far took nothing: a search for the room that slept
    // The count each wait is told, against the waits since a write last took anything as
    // counted here: the Win32 sink sleeps 1 ms a wait, and 4 ms from the 65th wait in a row
    // (a reader paused rather than slow), so a count that runs on sleeps too long.
    uint32_t waitsInARow = 0;
    long waitsMiscounted = 0;
    long waitsPast64 = 0; // waits told a count above 64
    uint64_t mostTaken = 0;
    uint32_t lastAsk = 0;
    bool lastTookNothing = false;
};

inline int RecordWriteOnce(Recording *r, const unsigned char *bytes, uint32_t count,
                           uint32_t *written)
{
    long index = (long)r->sizes.size();
    r->sizes.push_back(count);
    r->sources.push_back(bytes);
    if (index == r->failingWrite || index >= r->callLimit)
        return EXPORT_WRITE_FAILED;
    if (r->tooLargeAbove != 0 && count > r->tooLargeAbove) {
        uint32_t part = count < r->partBeforeRefusal ? count : r->partBeforeRefusal;
        if (r->keepBytes)
            r->bytes.append((const char *)bytes, part);
        *written = part;
        return EXPORT_WRITE_TOO_LARGE;
    }
    uint32_t taken = count < r->mostPerWrite ? count : r->mostPerWrite;
    if (r->pipeSize != 0 && index == r->wakesAfter)
        r->pipeSize = 0;
    if (index == r->shrinksAt)
        r->pipeSize = r->shrinksTo;
    bool paused = index >= r->pausesAt && index < r->pausesAt + r->pausesFor;
    if (r->pipeSize != 0) {
        if (!paused && r->emptyEvery > 0 && r->now >= r->nextEmpty) {
            r->pipeHeld = 0;
            r->nextEmpty = (uint64_t)(r->now / r->emptyEvery + 1) * r->emptyEvery;
        }
        if (!paused && r->emptyEvery == 0)
            r->pipeHeld -= r->pipeHeld < r->readerFrees ? r->pipeHeld : r->readerFrees;
        uint32_t room = r->pipeHeld < r->pipeSize ? r->pipeSize - r->pipeHeld : 0;
        taken = count <= room ? count : r->takesPart ? room : 0;
        r->pipeHeld += taken;
    }
    if (r->keepBytes)
        r->bytes.append((const char *)bytes, taken);
    r->tookNothing += taken == 0;
    r->tookSome += taken != 0;
    if (taken != 0)
        r->waitsInARow = 0;
    r->now += taken != 0 ? 20 + taken / 1024.0 : 1;
    r->lastTookNothing = taken == 0;
    r->lastAsk = count;
    if (taken > r->mostTaken)
        r->mostTaken = taken;
    *written = taken;
    return EXPORT_WRITE_TAKEN;
}

inline void RecordWait(void *target, uint32_t waits)
{
    Recording *r = (Recording *)target;
    r->waits++;
    r->waitsInARow++;
    r->waitsMiscounted += waits != r->waitsInARow;
    r->waitsPast64 += waits > 64;
    // The count that took nothing was larger than any taken before it, by a pipe that takes
    // writes only whole, so the pipe need not have been full: that is a search for the room,
    // which must not sleep. A pipe that takes what fits takes nothing only when full.
    if (r->lastTookNothing && r->lastAsk > 1 && r->lastAsk > r->mostTaken && !r->takesPart)
        r->waitsInSearch++;
    if (r->emptyEvery > 0 && r->pipeSize != 0)
        r->now = r->now < r->nextEmpty ? r->nextEmpty : r->now;
    else
        r->now += 1;
}

inline int RecordWrite(void *target, const unsigned char *bytes, uint32_t count, uint32_t *written)
{
    Recording *r = (Recording *)target;
    int result = RecordWriteOnce(r, bytes, count, written);
    r->results.push_back(result);
    return result;
}

inline ExportSink SinkFor(Recording *r)
{
    ExportSink sink = {};
    sink.write = RecordWrite;
    sink.target = r;
    sink.wait = RecordWait;
    return sink;
}

// The whole export as the tool runs it: one order, then the closing CR LF.
inline int RecordExport(Recording *r, const std::string &input, bool reversed)
{
    ExportSink sink = SinkFor(r);
    const unsigned char *view = (const unsigned char *)input.data();
    static unsigned char gather[EXPORT_BLOCK_SIZE];
    if (reversed)
        EmitReversed(&sink, view, input.size(), gather);
    else
        EmitForward(&sink, view, input.size());
    return EmitLineEnd(&sink);
}

// The reversed order walked byte by byte, exactly as described, recording the writes it makes.
// Kept as simple as possible: it is what the fast walk is checked against.
void ReferenceReversed(const std::string &input, std::string *bytes, std::vector<uint64_t> *sizes);
