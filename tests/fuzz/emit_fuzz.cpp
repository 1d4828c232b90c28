// libFuzzer target for the export core: arbitrary bytes through both orders, checked against
// the input itself (forward) and the plain byte-by-byte walk (reversed, in each build of the
// walk), bytes and writes.
#include <stdlib.h>

#include "../unit/recording.h"
#include "reversed.h"

static void Require(bool ok)
{
    if (!ok)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input((const char *)data, size);

    Recording forward;
    Require(RecordExport(&forward, input, false) == 1);
    Require(forward.bytes == input + "\r\n");
    for (size_t i = 0; i + 1 < forward.sizes.size(); i++)
        Require(forward.sizes[i] == EXPORT_BLOCK_SIZE ||
                (i + 2 == forward.sizes.size() && forward.sizes[i] > 0));
    Require(forward.sizes.back() == 2);

    Recording reversed;
    Require(RecordExport(&reversed, input, true) == 1);
    std::string bytes;
    std::vector<uint64_t> sizes;
    ReferenceReversed(input, &bytes, &sizes);
    sizes.push_back(2);
    Require(reversed.bytes == bytes + "\r\n");
    Require(reversed.sizes == sizes);

    // Both builds of the walk, whichever the processor would get.
    sizes.pop_back();
    static unsigned char gather[EXPORT_BLOCK_SIZE];
    static const int avx2 = CpuHasAvx2();
    for (auto walk : {EmitReversedSse2, EmitReversedAvx2}) {
        if (walk == EmitReversedAvx2 && !avx2)
            continue;
        Recording one;
        ExportSink sink = SinkFor(&one);
        Require(walk(&sink, (const unsigned char *)input.data(), input.size(), gather) == 1);
        Require(one.bytes == bytes && one.sizes == sizes);
    }
    return 0;
}
