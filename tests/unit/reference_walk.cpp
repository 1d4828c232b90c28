// The plain reversed walk: scan one byte at a time from the end, one segment per step, and
// gather segments below the block size in a buffer.
#include "recording.h"

static bool IsBreakByte(unsigned char c)
{
    return c == 0x0D || c == 0x0A;
}

void ReferenceReversed(const std::string &input, std::string *bytes, std::vector<uint64_t> *sizes)
{
    const unsigned char *view = (const unsigned char *)input.data();
    auto write = [&](const unsigned char *from, uint64_t n) {
        bytes->append((const char *)from, n);
        sizes->push_back(n);
    };
    unsigned char buffer[EXPORT_BLOCK_SIZE];
    uint64_t fill = 0;
    int64_t e = (int64_t)input.size() - 1;
    bool text = true;
    for (;;) {
        int64_t stop = e;
        while (stop >= 0 && IsBreakByte(view[stop]) != text)
            stop--;
        uint64_t n = (uint64_t)(e - stop);
        const unsigned char *segment = view + stop + 1;
        if (fill + n > EXPORT_BLOCK_SIZE || n > EXPORT_BLOCK_SIZE) {
            if (fill > 0)
                write(buffer, fill);
            fill = 0;
        }
        if (n < EXPORT_BLOCK_SIZE) {
            for (uint64_t i = 0; i < n; i++)
                buffer[fill + i] = segment[i];
            fill += n;
        } else {
            write(segment, n);
        }
        if (stop < 0)
            break;
        e = stop;
        text = !text;
    }
    if (fill > 0)
        write(buffer, fill);
}
