// A write target for the export core that records what it was asked to write, so tests can
// compare bytes and write sizes; it can also cut writes short or fail one of them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "emit.h"

struct Recording {
    std::string bytes;
    std::vector<uint64_t> sizes;                // the count asked of each write
    std::vector<const unsigned char *> sources; // where each write read from
    uint32_t mostPerWrite = 0xFFFFFFFFu;        // a write takes at most this many bytes
    long failingWrite = -1;                     // the index of the write that fails, if any
    bool keepBytes = true;                      // huge inputs are counted, not copied
};

inline int RecordWrite(void *target, const unsigned char *bytes, uint32_t count, uint32_t *written)
{
    Recording *r = (Recording *)target;
    long index = (long)r->sizes.size();
    r->sizes.push_back(count);
    r->sources.push_back(bytes);
    if (index == r->failingWrite)
        return 0;
    uint32_t taken = count < r->mostPerWrite ? count : r->mostPerWrite;
    if (r->keepBytes)
        r->bytes.append((const char *)bytes, taken);
    *written = taken;
    return 1;
}

inline ExportSink SinkFor(Recording *r)
{
    return ExportSink{RecordWrite, r, 0};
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
