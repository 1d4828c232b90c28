// Throughput of the export core, both orders, over 64 MiB of four kinds of text, written to a
// target that discards. Run: build/native/emit_bench (bytes per second in the bytes_per_second
// column).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "emit.h"

namespace {

const size_t kSize = 64u << 20;

enum Kind { SHORT_LF, TYPICAL_CRLF, LONG_LINES, NO_BREAK };

// Lines around a mean length, seeded so every run sees the same bytes.
std::string MakeText(Kind kind)
{
    std::mt19937_64 rng(7);
    std::string out;
    out.reserve(kSize + 70000);
    if (kind == NO_BREAK) {
        while (out.size() < kSize)
            out += (char)('a' + rng() % 26);
        return out;
    }
    size_t mean = kind == SHORT_LF ? 7 : kind == TYPICAL_CRLF ? 78 : 65536;
    while (out.size() < kSize) {
        size_t length = mean / 2 + rng() % (mean + 1);
        for (size_t i = 0; i < length; i++)
            out += (char)('a' + rng() % 26);
        out += kind == TYPICAL_CRLF ? "\r\n" : "\n";
    }
    out.resize(kSize);
    return out;
}

const std::string &Text(Kind kind)
{
    static std::string texts[4];
    if (texts[kind].empty())
        texts[kind] = MakeText(kind);
    return texts[kind];
}

int Discard(void *, const unsigned char *bytes, uint32_t count, uint32_t *written)
{
    benchmark::DoNotOptimize(bytes);
    *written = count;
    return 1;
}

void Export(benchmark::State &state, Kind kind, bool reversed)
{
    const std::string &text = Text(kind);
    const unsigned char *view = (const unsigned char *)text.data();
    static unsigned char gather[EXPORT_BLOCK_SIZE];
    for (auto _ : state) {
        ExportSink sink = {};
        sink.write = Discard;
        if (reversed)
            EmitReversed(&sink, view, text.size(), gather);
        else
            EmitForward(&sink, view, text.size());
        EmitLineEnd(&sink);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

} // namespace

BENCHMARK_CAPTURE(Export, forward_short_lf, SHORT_LF, false);
BENCHMARK_CAPTURE(Export, forward_typical_crlf, TYPICAL_CRLF, false);
BENCHMARK_CAPTURE(Export, forward_long_lines, LONG_LINES, false);
BENCHMARK_CAPTURE(Export, forward_no_break, NO_BREAK, false);
BENCHMARK_CAPTURE(Export, reversed_short_lf, SHORT_LF, true);
BENCHMARK_CAPTURE(Export, reversed_typical_crlf, TYPICAL_CRLF, true);
BENCHMARK_CAPTURE(Export, reversed_long_lines, LONG_LINES, true);
BENCHMARK_CAPTURE(Export, reversed_no_break, NO_BREAK, true);

BENCHMARK_MAIN();
