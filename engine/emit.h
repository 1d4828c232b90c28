// The export's byte emission: forward and reversed line order over a read-only block of bytes,
// written through one caller-supplied write operation. Makes no platform call of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The size of a forward write, the capacity of the gather buffer, and the segment length
// from which a reversed segment is written straight from the view.
#define EXPORT_BLOCK_SIZE 8192u

// The largest count one write is asked for. Writes take a 32-bit count, and a pipe write of
// 2 GiB or more kills the process under Wine (its client hands the bytes on with a single
// write(), which Linux caps at 0x7FFFF000 bytes); 1 GiB per write costs nothing measurable.
#define EXPORT_WRITE_LIMIT 0x40000000u

// What a write operation returns. A sink that knows only 1 and 0 keeps working unchanged.
// The write failed; nothing more is written.
#define EXPORT_WRITE_FAILED 0
// `*written` bytes went out, possibly none.
#define EXPORT_WRITE_TAKEN 1
// The count was refused as too large for one write and nothing went out; a smaller count may
// still go through.
#define EXPORT_WRITE_TOO_LARGE 2

// Writes up to `count` bytes, reports how many went out in `*written`, returns one of the
// EXPORT_WRITE_ results above.
typedef int (*ExportWriteFn)(void *target, const unsigned char *bytes, uint32_t count,
                             uint32_t *written);

struct ExportSink {
    ExportWriteFn write;
    void *target;
    // Set by the first failed write; nothing is written after it.
    int failed;
    // 0 until a write is refused as too large; from then on the largest count asked.
    uint32_t largest;
};

// Writes `count` bytes, continuing short writes and splitting counts over EXPORT_WRITE_LIMIT.
// After a write that took nothing the next asks for half as much, down to one byte, and any
// progress brings back the full count. A count refused as too large is asked again in halves,
// down to EXPORT_BLOCK_SIZE, and only a refusal of that counts as a failure; the smaller count
// then holds for the rest of the export. Returns 1, or 0 once a write has failed.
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
