// The export's byte emission: forward and reversed line order over a read-only block of bytes,
// written through one caller-supplied write operation. Makes no platform call of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pace.h"

// The size of a forward write, the capacity of the gather buffer, and the segment length
// from which a reversed segment is written straight from the view.
#define EXPORT_BLOCK_SIZE 8192u

// The largest count one write is asked for. Writes take a 32-bit count, and a pipe write of
// 2 GiB or more kills the process under Wine (its client hands the bytes on with a single
// write(), which Linux caps at 0x7FFFF000 bytes); 1 GiB per write costs nothing measurable.
#define EXPORT_WRITE_LIMIT 0x40000000u

// What a write operation returns. A sink that knows only 1 and 0 keeps working unchanged.
// Whatever it returns, the operation reports in `*written` how many bytes went out before it
// returned (left as it was, the 0 the core puts there means none): a write that fails or is
// refused after part of a transfer has still written that part, and the core counts it before
// it acts on the answer, so nothing is written twice.
// The write failed; nothing more is written.
#define EXPORT_WRITE_FAILED 0
// `*written` bytes went out, possibly none.
#define EXPORT_WRITE_TAKEN 1
// The count was refused as too large for one write, after `*written` bytes of it went out
// (usually none); a smaller count may still go through.
#define EXPORT_WRITE_TOO_LARGE 2

// Writes up to `count` bytes, reports how many went out in `*written`, returns one of the
// EXPORT_WRITE_ results above.
typedef int (*ExportWriteFn)(void *target, const unsigned char *bytes, uint32_t count,
                             uint32_t *written);

// Lets the reader make room: called when the output is full, never between two writes that
// look for a count that fits. `waits` counts the waits since a write last took anything,
// from 1.
typedef void (*ExportWaitFn)(void *target, uint32_t waits);

// Where the core writes: the three members a caller sets, and the core's own state.
struct ExportSink {
    ExportWriteFn write;
    void *target;
    // NULL for a target that never takes nothing: then nothing waits.
    ExportWaitFn wait;
    // The core's own: the write loop's state and pace (pace.h). A caller zero-initialises it
    // with the rest of the sink and never touches it (EmitStop ends an export).
    ExportPace pacing;
};

// Writes `count` bytes, continuing short writes and splitting counts over EXPORT_WRITE_LIMIT.
//
// Behind a non-blocking pipe the writes are of the counts the pipe takes, about as many as a
// blocking pipe takes, and the sink waits only while the pipe is full:
// - A write that takes nothing, of a count larger than any taken so far, is asked again at
//   once for the largest power of two below it, down to one byte (a full non-blocking pipe on
//   Windows is reported to take a write only whole, once it fits the room its reader left).
//   The count that goes through becomes the pace, which no write exceeds.
// - A count no larger than one taken before that takes nothing finds the output full: the
//   sink waits and the same count is asked again, so a full pipe never shrinks the count that
//   follows it. After 64, 128, 256 and then every 256 waits in a row the count is sounded in
//   halves at once, in case the room has shrunk for good (a reader's pending read takes a
//   write the pipe alone cannot hold); if even one byte takes nothing, it stays, and a count
//   that goes through is tried doubled from the next write on.
// - A target that has taken part of a write takes what fits: no count is looked for, and a
//   write that takes nothing waits.
// - After `patience` writes of the whole pace in a row the pace is doubled, so a reader that
//   speeds up is followed. Patience starts at 1, doubles up to 64 whenever a doubled pace takes
//   nothing (the pace then goes back at once), and is 1 again once a doubled pace goes through.
//   A pace that reaches the full count is dropped.
// Until a write takes nothing or less than its count, the counts are the full ones, so where
// every write is taken whole the sizes are exactly those of the order. The pace lasts for the
// rest of the export, across runs.
//
// A count refused as too large is asked again in halves, down to EXPORT_BLOCK_SIZE, and only a
// refusal of that counts as a failure; the smaller count then holds for the rest of the export.
// Bytes a failed or refused write reports as written are counted first. Returns 1, or 0 once a
// write has failed.
int EmitRun(ExportSink *sink, const unsigned char *bytes, uint64_t count);

// The file in its order, in writes of EXPORT_BLOCK_SIZE and one last write of the rest.
int EmitForward(ExportSink *sink, const unsigned char *view, uint64_t length);

// The file's text segments and break runs (maximal runs of CR and LF) in reverse order, each
// with its bytes in file order. Short segments are gathered in `gather`, which holds
// EXPORT_BLOCK_SIZE bytes; segments of EXPORT_BLOCK_SIZE or more go out straight from the view.
int EmitReversed(ExportSink *sink, const unsigned char *view, uint64_t length,
                 unsigned char *gather);

// The closing CR LF, in one write of two bytes.
int EmitLineEnd(ExportSink *sink);

// Ends the export after a fault outside the writes (an unreadable page under the view): nothing
// more is written, the closing CR LF included, as after a failed write.
static inline void EmitStop(ExportSink *sink)
{
    sink->pacing.failed = 1;
}
