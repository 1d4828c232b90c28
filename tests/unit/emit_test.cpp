// The export core on its own: bytes and write sizes for both orders, short and failed writes,
// and seeded random inputs checked against the plain model and the byte-by-byte walk.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "../model/line_model.h"
#include "recording.h"
#include "reversed.h"

namespace {

using Sizes = std::vector<uint64_t>;

std::string Rep(size_t n, char c)
{
    return std::string(n, c);
}

struct OrderCase {
    const char *name;
    std::string input;
    bool reversed;
    std::string output; // without the closing CR LF, which every case gets
    Sizes sizes;        // without the final write of 2
};

// One row a case: the table reads across.
// clang-format off
const OrderCase kOrderCases[] = {
    // The worked examples.
    {"xyz", "xyz", false, "xyz", {3}},
    {"xyz", "xyz", true, "xyz", {3}},
    {"xyz_crlf", "xyz\r\n", false, "xyz\r\n", {5}},
    {"xyz_crlf", "xyz\r\n", true, "\r\nxyz", {5}},
    {"blank_line_kept_whole", "one\r\ntwo\r\n\r\nthree", true, "three\r\n\r\ntwo\r\none", {17}},
    {"lf_lines", "k\nm\n", true, "\nm\nk", {4}},
    {"one_byte_first_line", "k\r\nyz", true, "yz\r\nk", {5}},
    {"leading_break", "\nxyz", true, "xyz\n", {4}},
    {"lone_cr", "x\ry", true, "y\rx", {3}},
    {"only_breaks", "\r\n\n\r", true, "\r\n\n\r", {4}},
    {"single_byte", "q", true, "q", {1}},
    {"empty_forward", "", false, "", {}},
    {"empty_reversed", "", true, "", {}},
    {"nul_is_text", std::string("a\0b\nc", 5), true, std::string("c\na\0b", 5), {5}},
    // Forward order: whole blocks, then the rest, never an empty write.
    {"forward_8191", Rep(8191, 'a'), false, Rep(8191, 'a'), {8191}},
    {"forward_8192", Rep(8192, 'a'), false, Rep(8192, 'a'), {8192}},
    {"forward_8193", Rep(8193, 'a'), false, Rep(8193, 'a'), {8192, 1}},
    {"forward_16384", Rep(16384, '\n'), false, Rep(16384, '\n'), {8192, 8192}},
    // The gather buffer fills to exactly 8192 bytes and is written only at the end...
    {"gather_fills_exactly", Rep(4095, 'a') + "\n" + Rep(4096, 'b'), true,
     Rep(4096, 'b') + "\n" + Rep(4095, 'a'), {8192}},
    // ...or when the next segment does not fit.
    {"gather_full_then_more", "c\n" + Rep(4095, 'a') + "\n" + Rep(4096, 'b'), true,
     Rep(4096, 'b') + "\n" + Rep(4095, 'a') + "\nc", {8192, 2}},
    {"gather_one_over", Rep(4096, 'a') + "\n" + Rep(4096, 'b'), true,
     Rep(4096, 'b') + "\n" + Rep(4096, 'a'), {4097, 4096}},
    // A segment of 8192 or more goes out by itself, after what the buffer held.
    {"long_line_after_buffer", "ab\n" + Rep(8192, 'x') + "\ncd", true,
     "cd\n" + Rep(8192, 'x') + "\nab", {3, 8192, 3}},
    {"long_line_empty_buffer", Rep(9000, 'x'), true, Rep(9000, 'x'), {9000}},
    {"long_line_then_break", Rep(9000, 'x') + "\n", true, "\n" + Rep(9000, 'x'), {1, 9000}},
    {"long_break_run", "a" + Rep(8192, '\n') + "b", true, "b" + Rep(8192, '\n') + "a",
     {1, 8192, 1}},
    {"segment_8191_gathered", "a\n" + Rep(8191, 'x'), true, Rep(8191, 'x') + "\na", {8192, 1}},
};
// clang-format on

void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, BytesAndWriteSizes)
{
    const OrderCase &c = GetParam();
    Recording r;
    ASSERT_EQ(RecordExport(&r, c.input, c.reversed), 1);
    EXPECT_EQ(r.bytes, c.output + "\r\n");
    Sizes expected = c.sizes;
    expected.push_back(2);
    EXPECT_EQ(r.sizes, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase> &info) {
                             return std::string(info.param.reversed ? "reversed_" : "forward_") +
                                    info.param.name;
                         });

TEST(Emit, LongSegmentsAreWrittenStraightFromTheView)
{
    std::string input = "ab\n" + Rep(10000, 'x') + "\r\n" + Rep(8192, 'y') + "\n";
    Recording r;
    RecordExport(&r, input, true);
    const unsigned char *view = (const unsigned char *)input.data();
    int direct = 0;
    for (size_t i = 0; i < r.sizes.size(); i++) {
        bool inView = r.sources[i] >= view && r.sources[i] < view + input.size();
        EXPECT_EQ(inView, r.sizes[i] >= EXPORT_BLOCK_SIZE) << "write " << i;
        direct += inView;
    }
    EXPECT_EQ(direct, 2);
}

TEST(Emit, ShortWritesAreContinuedWithTheRest)
{
    std::string input = Rep(20000, 'a') + "\n" + Rep(100, 'b');
    for (bool reversed : {false, true}) {
        Recording r;
        r.mostPerWrite = 3000;
        ASSERT_EQ(RecordExport(&r, input, reversed), 1);
        EXPECT_EQ(r.bytes, (reversed ? ModelReversed(input) : input) + "\r\n");
    }
    Recording r;
    r.mostPerWrite = 5000;
    RecordExport(&r, Rep(8193, 'a'), false);
    EXPECT_EQ(r.sizes, (Sizes{8192, 3192, 1, 2}));
}

TEST(Emit, NothingIsWrittenAfterAFailedWrite)
{
    std::string input;
    for (int i = 0; i < 3000; i++)
        input += "line " + std::to_string(i) + "\r\n";
    for (bool reversed : {false, true}) {
        for (long failing : {0L, 1L, 2L}) {
            Recording good;
            RecordExport(&good, input, reversed);
            ASSERT_GT(good.sizes.size(), 3u);
            Recording r;
            r.failingWrite = failing;
            EXPECT_EQ(RecordExport(&r, input, reversed), 0);
            EXPECT_EQ(r.sizes.size(), (size_t)failing + 1) << "a write followed the failure";
            EXPECT_EQ(r.bytes, good.bytes.substr(0, r.bytes.size()));
        }
    }
    // The closing CR LF is not written once a write has failed.
    Recording r;
    r.failingWrite = 0;
    EXPECT_EQ(RecordExport(&r, "abc", false), 0);
    EXPECT_EQ(r.sizes, (Sizes{3}));
}

// How a write target may behave, each tried in both orders on one of two inputs: MANY short
// lines and lines of 9000, 20000 and 100000 bytes, or ONE line of 16 MiB between two short. `unit`
// is the least a write that goes through takes, and `idle` the most writes that may take
// nothing without a wait after them (the search for a count that fits, and a doubled count
// tried after up to 64 writes of it), for the bounds on the number of calls; `whole`, whether
// the export must come out whole.
enum SinkInputKind { MANY, ONE };

struct SinkCase {
    const char *name;
    SinkInputKind input;
    uint32_t mostPerWrite, pipeSize, readerFrees, tooLargeAbove, partBeforeRefusal;
    long failingWrite;
    uint32_t unit, idle;
    bool whole;
};

const uint32_t ANY = 0xFFFFFFFFu;

// clang-format off
const SinkCase kSinkCases[] = {
    // name                             input  most  pipe frees  above  part fail unit idle whole
    {"takes_every_write_whole",          MANY,  ANY,    0,    0,     0,    0, -1, 8192,   0, true},
    {"takes_a_part",                     MANY, 3000,    0,    0,     0,    0, -1, 3000,   0, true},
    {"takes_nothing_until_it_fits",      MANY,  ANY, 4096, 4096,     0,    0, -1, 2048,  24, true},
    {"a_reader_slower_than_the_writes",  MANY,  ANY, 4096, 1000,     0,    0, -1,  500, 100, true},
    {"refuses_counts_above_a_limit",     MANY,  ANY,    0,    0, 10000,    0, -1, 8192,   0, true},
    {"refuses_large_takes_part_of_rest", MANY, 5000,    0,    0, 30000,    0, -1, 5000,   0, true},
    {"takes_part_then_refuses",          MANY,  ANY,    0,    0, 10000, 1000, -1, 1000,   0, true},
    {"refuses_even_a_block",             MANY,  ANY,    0,    0,   100,    0, -1,    1,   0, false},
    {"fails_at_once",                    MANY,  ANY,    0,    0,     0,    0,  0,    1,   0, false},
    {"fails_part_of_the_way_in",         MANY,  ANY,    0,    0,     0,    0,  3,    1,   0, false},
    {"line_of_16_mib_whole",             ONE,   ANY,    0,    0,     0,    0, -1, 8192,   0, true},
    {"line_of_16_mib_through_4_kib",     ONE,   ANY, 4096, 4096,     0,    0, -1, 4096,  96, true},
};
// clang-format on

void PrintTo(const SinkCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string SinkInput(SinkInputKind kind)
{
    if (kind == ONE)
        return "first\r\n" + Rep(16 << 20, 'L') + "\nlast";
    std::string input;
    for (int i = 0; i < 400; i++)
        input += "line " + std::to_string(i) + (i % 7 ? "\r\n" : "\n\n");
    input += Rep(100000, 'h') + "\r\n" + Rep(9000, 'n') + "\n";
    for (int i = 0; i < 300; i++)
        input += "more " + std::to_string(i) + "\r\n";
    return input + Rep(20000, 't');
}

class SinkTest : public ::testing::TestWithParam<std::tuple<SinkCase, bool>> {};

TEST_P(SinkTest, ExportsWholeOrACleanPrefix)
{
    const SinkCase &c = std::get<0>(GetParam());
    bool reversed = std::get<1>(GetParam());
    const std::string input = SinkInput(c.input);
    const std::string whole = (reversed ? ModelReversed(input) : input) + "\r\n";
    Recording plain;
    RecordExport(&plain, input, reversed);
    ASSERT_EQ(plain.bytes, whole);

    Recording r;
    r.mostPerWrite = c.mostPerWrite;
    r.pipeSize = c.pipeSize;
    r.readerFrees = c.readerFrees;
    r.tooLargeAbove = c.tooLargeAbove;
    r.partBeforeRefusal = c.partBeforeRefusal;
    r.failingWrite = c.failingWrite;
    int result = RecordExport(&r, input, reversed);
    // Every byte that went out in one write at most `unit` bytes long, each preceded by at most
    // one halving per bit of a count, and as many again for the refusals.
    const uint64_t bound = 64 * (whole.size() / c.unit + plain.sizes.size() + 1);
    EXPECT_LE(r.sizes.size(), bound) << "calls without end";
    // Writes that took nothing and did not wait are few: a count that fits is kept, not asked
    // for in full again. The others wait for the reader, one write a wait.
    EXPECT_LE(r.tookNothing - r.waits, (long)c.idle) << "writes that took nothing and did not wait";
    EXPECT_EQ(r.waitsInSearch, 0) << "a search for the room slept";
    EXPECT_EQ(r.waitsMiscounted, 0) << "waits told a count other than the waits in a row";
    size_t refusals = c.tooLargeAbove != 0 ? 32 : 0;
    EXPECT_LE(r.sizes.size(),
              whole.size() / c.unit + plain.sizes.size() + c.idle + refusals + r.waits)
        << "calls";
    if (c.whole) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(r.bytes, whole);
    } else {
        // The first write that failed, or that was refused at a block or less, is the last.
        size_t failed = 0;
        while (
            failed < r.sizes.size() && r.results[failed] != EXPORT_WRITE_FAILED &&
            !(r.results[failed] == EXPORT_WRITE_TOO_LARGE && r.sizes[failed] <= EXPORT_BLOCK_SIZE))
            failed++;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(r.sizes.size(), failed + 1) << "a write followed the failure";
        EXPECT_EQ(r.bytes, whole.substr(0, r.bytes.size()));
        EXPECT_LT(r.bytes.size(), whole.size());
        if (c.failingWrite >= 0) {
            EXPECT_EQ(failed, (size_t)c.failingWrite);
        }
    }
    if (c.tooLargeAbove != 0 && c.whole) {
        // Halved down to a count that goes through, and held there: each refused count is
        // refused once.
        size_t refused = 0;
        for (uint64_t size : r.sizes)
            refused += size > c.tooLargeAbove;
        EXPECT_LE(refused, 32u);
    }
    if (c.mostPerWrite == ANY && c.pipeSize == 0 && c.tooLargeAbove == 0 && c.failingWrite < 0) {
        EXPECT_EQ(r.sizes, plain.sizes);
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, SinkTest,
                         ::testing::Combine(::testing::ValuesIn(kSinkCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<SinkCase, bool>> &info) {
                             return std::string(std::get<1>(info.param) ? "reversed_"
                                                                        : "forward_") +
                                    std::get<0>(info.param).name;
                         });

// Where every write is taken whole, the write sizes are those of the order itself: the sinks
// that take less change nothing for those that do not.
TEST(Emit, WritesTakenWholeKeepTheirSizes)
{
    const std::string input = SinkInput(MANY);
    for (bool reversed : {false, true}) {
        Recording r;
        RecordExport(&r, input, reversed);
        Sizes expected;
        if (reversed) {
            std::string bytes;
            ReferenceReversed(input, &bytes, &expected);
        } else {
            for (uint64_t left = input.size(); left > 0; left -= expected.back())
                expected.push_back(left < EXPORT_BLOCK_SIZE ? left : EXPORT_BLOCK_SIZE);
        }
        expected.push_back(2);
        EXPECT_EQ(r.sizes, expected) << (reversed ? "reversed" : "forward");
    }
}

// A pipe that takes writes only whole and is smaller than a block: the first block is asked
// for in halves until one fits, and that count is asked for from then on.
TEST(Emit, AWriteThatTookNothingIsAskedForInHalves)
{
    Recording r;
    r.pipeSize = 4096;
    r.readerFrees = 4096;
    ASSERT_EQ(RecordExport(&r, Rep(8192 + 100, 'a'), false), 1);
    EXPECT_EQ(r.sizes, (Sizes{8192, 4096, 4096, 100, 2}));
    // A count refused as too large is halved down to a block and held there.
    Recording big;
    big.tooLargeAbove = 20000;
    std::string line = "a\n" + Rep(100000, 'x') + "\n" + Rep(50000, 'y');
    ASSERT_EQ(RecordExport(&big, line, true), 1);
    EXPECT_EQ(big.bytes, ModelReversed(line) + "\r\n");
    EXPECT_EQ(big.sizes, (Sizes{50000, 25000, 12500, 12500, 12500, 12500, 1, 12500, 12500, 12500,
                                12500, 12500, 12500, 12500, 12500, 2, 2}));
}

// The count that fits is kept and tried doubled after 1, 2, 4, ... writes of it in a row, so a
// pipe that never has room for the doubled count takes nothing once per doubling of the writes
// (up to one in 64); once the reader keeps up, each doubled count that goes through is doubled
// again at the next write, and the counts grow back to the whole rest. None of it waits.
TEST(Emit, AFittingCountIsKeptAndTriedDoubledEverLessOften)
{
    Recording r;
    r.pipeSize = 4096;
    r.readerFrees = 4096;
    ExportSink sink = SinkFor(&r);
    const std::string input = Rep(5 * 8192 + (4 << 20), 'a');
    const unsigned char *view = (const unsigned char *)input.data();
    ASSERT_EQ(EmitForward(&sink, view, 5 * 8192), 1);
    EXPECT_EQ(r.sizes, (Sizes{8192, 4096, 4096, 8192, 4096, 4096, 8192, 4096, 4096, 4096, 4096,
                              8192, 4096, 4096}));
    EXPECT_EQ(r.tookNothing, 4);

    r.pipeSize = 0;
    r.sizes.clear();
    ASSERT_EQ(EmitRun(&sink, view + 5 * 8192, 4 << 20), 1);
    EXPECT_EQ(r.bytes, input);
    // Patience is 8 after three doubled counts took nothing; two writes of the 8 were made.
    Sizes grown = {4096, 4096, 4096, 4096, 4096, 4096, 8192};
    uint64_t left = (4 << 20) - 6 * 4096 - 8192;
    for (uint64_t next = 16384; left > 0; next *= 2) {
        grown.push_back(next < left ? next : left);
        left -= grown.back();
    }
    EXPECT_EQ(r.sizes, grown);
    EXPECT_EQ(r.tookNothing, 4);
    EXPECT_EQ(r.waits, 0);

    // Against a room that never grows, patience stops at 64 writes.
    Recording steady;
    steady.pipeSize = 4096;
    steady.readerFrees = 4096;
    ASSERT_EQ(RecordExport(&steady, Rep(4096 * 1000, 'b'), false), 1);
    EXPECT_EQ(steady.tookNothing, 1 + 7 + (1000 - 127) / 64);
}

// A reader that pauses: the count that was going through waits, one write a wait, and goes on
// unchanged once the reader reads again; the room is sounded now and then, all the way down
// to one byte, which takes nothing and so changes nothing.
TEST(Emit, AFullPipeWaitsAndKeepsItsCount)
{
    Recording r;
    r.pipeSize = 4096;
    r.readerFrees = 4096;
    r.pausesAt = 3;
    r.pausesFor = 1000;
    ASSERT_EQ(RecordExport(&r, Rep(20 * 4096, 'p'), false), 1);
    EXPECT_EQ(r.bytes, Rep(20 * 4096, 'p') + "\r\n");
    // 8192, then 4096 that fits; the next 4096 finds the pipe full and waits through the pause.
    // The first block in halves, then the doubled count, which the paused reader refuses.
    ASSERT_GT(r.sizes.size(), 1004u);
    EXPECT_EQ((Sizes{r.sizes.begin(), r.sizes.begin() + 5}), (Sizes{8192, 4096, 4096, 8192, 4096}));
    // Every other write of the pause waits, but for the 12 halvings from 4096 of each of the
    // soundings, after 64, 128, 256, 512 and 768 waits.
    const long soundings = 5;
    EXPECT_EQ(r.waits, 999 - 12 * soundings);
    EXPECT_EQ(r.waitsInSearch, 0);
    for (size_t i = 4; i < 1003; i++)
        EXPECT_TRUE(r.sizes[i] <= 4096) << "write " << i;
    EXPECT_EQ(r.sizes[1003], 4096u) << "the count after the pause";
}

// A pipe that let large writes through and then holds less for good (a reader's pending read
// takes a write the pipe alone cannot hold): after 64 waits the room is sounded in halves and
// the count that fits holds from then on.
TEST(Emit, RoomThatShrinksForGoodIsFoundBySounding)
{
    Recording r;
    r.pipeSize = 1 << 20;
    r.readerFrees = 1 << 20;
    r.shrinksAt = 10;
    r.shrinksTo = 3000;
    const std::string input = Rep(200000, 's');
    ASSERT_EQ(RecordExport(&r, input, false), 1);
    EXPECT_EQ(r.bytes, input + "\r\n");
    EXPECT_EQ(r.waits, 64);
    EXPECT_EQ(r.waitsInSearch, 0);
    EXPECT_EQ((Sizes{r.sizes.begin() + 10 + 64, r.sizes.begin() + 10 + 67}),
              (Sizes{8192, 4096, 2048}));
    EXPECT_LE(r.tookSome, 10 + (long)(input.size() - 10 * 8192) / 2048 + 2);
}

// A room a sounding finds may be a passing one, what a reader held up had read when the
// sounding came: the count it found is doubled at each write that goes through, so the full
// counts are back within a few writes once the reader reads again, even where the doubled
// count has long been refused and is tried only after 64 writes.
TEST(Emit, ACountASoundingFoundGrowsBackAtOnce)
{
    Recording r;
    r.pipeSize = 4096;
    r.readerFrees = 4096;
    r.shrinksAt = 300;
    r.shrinksTo = 1000;
    // Writes 300 to 363 wait, 364 to 366 sound down from 4096 to 1024, 367 takes 512; from 368
    // on the reader takes everything: the rest of that block in counts doubled at each write.
    r.wakesAfter = 368;
    const std::string input = Rep(400 * 8192, 'g');
    ASSERT_EQ(RecordExport(&r, input, false), 1);
    EXPECT_EQ(r.bytes, input + "\r\n");
    EXPECT_EQ(r.waits, 64);
    EXPECT_EQ((Sizes{r.sizes.begin() + 364, r.sizes.begin() + 373}),
              (Sizes{4096, 2048, 1024, 512, 1024, 2048, 4096, 512, 8192}));
    for (size_t i = 373; i + 1 < r.sizes.size(); i++)
        EXPECT_EQ(r.sizes[i], 8192u) << "write " << i;
}

// Readers of the kinds a caller with a non-blocking pipe has, with the costs of the recording's
// clock: SMALL leaves 4 KiB of room, freed before every write; KEEPS holds 16 KiB, takes what
// fits of a write and is emptied every 100 units; BURSTS holds 16 KiB, takes writes only
// whole and is emptied every 2000 units; WAKES is SMALL for 600 writes, then takes everything.
enum ReaderKind { SMALL, KEEPS, BURSTS, WAKES };

struct ReaderCase {
    const char *name;
    ReaderKind reader;
};

const ReaderCase kReaders[] = {
    {"small", SMALL}, {"keeps", KEEPS}, {"bursts", BURSTS}, {"wakes", WAKES}};

struct ReaderInput {
    const char *name;
    std::string (*make)();
};

std::string RandomBytes()
{
    std::mt19937_64 rng(29);
    std::string out(1 << 20, '\0');
    for (char &c : out)
        c = (char)rng();
    return out;
}

std::string ShortLines()
{
    std::mt19937_64 rng(3);
    std::string out;
    while (out.size() < (3u << 20)) {
        out.append(rng() % 40, (char)('a' + rng() % 26));
        out += rng() % 2 ? "\r\n" : "\n";
    }
    return out;
}

std::string LongLine()
{
    return SinkInput(ONE);
}

const ReaderInput kReaderInputs[] = {
    {"random_1_mib", RandomBytes}, {"short_lines_3_mib", ShortLines}, {"line_16_mib", LongLine}};

double WritesCost(const Sizes &sizes)
{
    double cost = 0;
    for (uint64_t size : sizes)
        cost += 20 + size / 1024.0;
    return cost;
}

class ReaderTest : public ::testing::TestWithParam<std::tuple<ReaderCase, ReaderInput, bool>> {};

TEST_P(ReaderTest, KeepsTheReadersPace)
{
    const ReaderCase &c = std::get<0>(GetParam());
    const std::string input = std::get<1>(GetParam()).make();
    const bool reversed = std::get<2>(GetParam());
    Recording plain;
    RecordExport(&plain, input, reversed);
    const double plainWrites = (double)plain.sizes.size();
    const double bytes = (double)input.size() + 2;

    Recording r;
    r.pipeSize = c.reader == KEEPS || c.reader == BURSTS ? 16384 : 4096;
    r.readerFrees = r.pipeSize;
    r.takesPart = c.reader == KEEPS;
    r.emptyEvery = c.reader == KEEPS ? 100 : c.reader == BURSTS ? 2000 : 0;
    r.wakesAfter = c.reader == WAKES ? 600 : -1;
    ASSERT_EQ(RecordExport(&r, input, reversed), 1);
    ASSERT_TRUE(r.bytes == plain.bytes) << "the export did not come out whole";
    printf("  %ld writes went through (%.0f on a pipe that takes all), %ld took nothing, "
           "%ld waits (%ld told a count above 64), time %.0f\n",
           r.tookSome, plainWrites, r.tookNothing, r.waits, r.waitsPast64, r.now);
    // Only a full pipe waits: a search for the room never sleeps.
    EXPECT_EQ(r.waitsInSearch, 0);
    // Each wait is told how many waits in a row it is, starting again after every write that
    // goes through, whether a pace is set or not: the sink sleeps longer from the 65th.
    EXPECT_EQ(r.waitsMiscounted, 0) << "waits told a count other than the waits in a row";
    switch (c.reader) {
    case SMALL:
        EXPECT_LE(r.tookNothing, r.tookSome);
        EXPECT_LE(r.tookSome, 1.5 * std::max(plainWrites, bytes / 4096));
        EXPECT_EQ(r.waits, 0) << "the reader always leaves 4 KiB";
        break;
    case KEEPS:
        EXPECT_LE(r.now, 1.25 * std::max(std::ceil(bytes / 16384) * 100, WritesCost(plain.sizes)));
        break;
    case BURSTS:
        if (!reversed) {
            EXPECT_LE(r.tookSome, 2 * plainWrites);
        }
        // The pipe fills now and then and is emptied at the first wait: every wait is the
        // first of its row, a sleep of 1 ms.
        EXPECT_EQ(r.waitsPast64, 0) << "of " << r.waits << " waits";
        break;
    case WAKES:
        EXPECT_LE(r.tookSome, 1.5 * plainWrites + 700);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderTest,
    ::testing::Combine(::testing::ValuesIn(kReaders), ::testing::ValuesIn(kReaderInputs),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ReaderCase, ReaderInput, bool>> &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
               (std::get<2>(info.param) ? "_reversed" : "_forward");
    });

// Random inputs rich in CR and LF, with lines from empty to longer than a block.
std::string RandomInput(std::mt19937_64 &rng)
{
    std::string out;
    size_t lines = rng() % 60;
    for (size_t i = 0; i < lines; i++) {
        size_t kind = rng() % 10;
        size_t length = kind < 6 ? rng() % 20 : kind < 9 ? rng() % 300 : 8000 + rng() % 400;
        for (size_t j = 0; j < length; j++)
            out += (char)(rng() % 7 == 0 ? "\r\n"[rng() % 2] : 'a' + rng() % 26);
        size_t breaks = rng() % 4;
        for (size_t j = 0; j < breaks; j++)
            out += "\r\n"[rng() % 2];
    }
    return out;
}

TEST(Emit, RandomInputsMatchTheModelAndTheWriteRules)
{
    std::mt19937_64 rng(20261218);
    static unsigned char gather[EXPORT_BLOCK_SIZE];
    for (int round = 0; round < 3000; round++) {
        std::string input = RandomInput(rng);
        const unsigned char *view = (const unsigned char *)input.data();

        Recording forward;
        RecordExport(&forward, input, false);
        ASSERT_EQ(forward.bytes, input + "\r\n");
        for (size_t i = 0; i + 1 < forward.sizes.size(); i++)
            ASSERT_TRUE(forward.sizes[i] == EXPORT_BLOCK_SIZE ||
                        (i + 2 == forward.sizes.size() && forward.sizes[i] > 0));

        Recording reversed;
        ExportSink sink = SinkFor(&reversed);
        EmitReversed(&sink, view, input.size(), gather);
        ASSERT_EQ(reversed.bytes, ModelReversed(input)) << "round " << round;
        for (size_t i = 0; i < reversed.sizes.size(); i++) {
            ASSERT_GT(reversed.sizes[i], 0u);
            if (reversed.sources[i] == gather)
                ASSERT_LE(reversed.sizes[i], EXPORT_BLOCK_SIZE);
            else
                ASSERT_GE(reversed.sizes[i], EXPORT_BLOCK_SIZE);
        }

        std::string referenceBytes;
        Sizes referenceSizes;
        ReferenceReversed(input, &referenceBytes, &referenceSizes);
        ASSERT_EQ(reversed.sizes, referenceSizes) << "round " << round;
    }
}

// A view just over 4 GiB: every byte is reached and a segment over the write limit is split.
// The mapping is of untouched anonymous pages, which read as zeros without memory.
TEST(Emit, ViewsOverFourGiBGoOutWhole)
{
    const uint64_t length = (1ull << 32) + 5;
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    unsigned char *view = (unsigned char *)map;
    view[length - 3] = '\n';
    view[length - 2] = 'a';
    view[length - 1] = 'b';

    Recording reversed;
    reversed.keepBytes = false;
    static unsigned char gather[EXPORT_BLOCK_SIZE];
    ExportSink sink = SinkFor(&reversed);
    EXPECT_EQ(EmitReversed(&sink, view, length, gather), 1);
    Sizes split = {3};
    for (uint64_t left = length - 3; left > 0; left -= split.back())
        split.push_back(left < EXPORT_WRITE_LIMIT ? left : EXPORT_WRITE_LIMIT);
    EXPECT_EQ(reversed.sizes, split);
    EXPECT_EQ(split.size(), 6u); // four full writes and the rest
    for (size_t i = 1; i < split.size(); i++)
        EXPECT_EQ(reversed.sources[i], view + (i - 1) * (uint64_t)EXPORT_WRITE_LIMIT);

    Recording forward;
    forward.keepBytes = false;
    sink = SinkFor(&forward);
    EXPECT_EQ(EmitForward(&sink, view, length), 1);
    EXPECT_EQ(forward.sizes.size(), (size_t)((length + EXPORT_BLOCK_SIZE - 1) / EXPORT_BLOCK_SIZE));
    EXPECT_EQ(forward.sources.back(), view + length - 5);
    EXPECT_EQ(forward.sizes.back(), 5u);
    munmap(map, length);
}

} // namespace

namespace {

// Copies of the input that end exactly where an inaccessible page begins, so a read past the
// last byte faults instead of passing unnoticed.
struct GuardedCopy {
    unsigned char *map = nullptr;
    size_t mapped = 0;
    const unsigned char *data = nullptr;

    explicit GuardedCopy(const std::string &input)
    {
        size_t page = 4096, pages = (input.size() + page - 1) / page + 1;
        mapped = pages * page;
        map = (unsigned char *)mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        mprotect(map + mapped - page, page, PROT_NONE);
        unsigned char *at = map + mapped - page - input.size();
        memcpy(at, input.data(), input.size());
        data = at;
    }
    ~GuardedCopy() { munmap(map, mapped); }
};

// Segment lengths around the widths the fast walk works in, and around the block size.
const size_t kEdgeLengths[] = {1,  2,  15, 16,  17,  31,  32,   33,   47,   48,   49,
                               63, 64, 65, 127, 128, 129, 8191, 8192, 8193, 20000};

// Mostly letters, often a byte that shares its low four bits with CR or LF, or has the top bit
// set, or lies next to them: all text, which a table lookup on the low bits must not take for
// a break.
char TextByte(std::mt19937_64 &rng)
{
    static const unsigned char kNearBreaks[] = {0x00, 0x09, 0x0B, 0x0C, 0x0E, 0x1A, 0x1D, 0x2A,
                                                0x7D, 0x80, 0x8A, 0x8D, 0xCA, 0xFD, 0xFF};
    if (rng() % 4 != 0)
        return (char)('a' + rng() % 26);
    return (char)kNearBreaks[rng() % sizeof kNearBreaks];
}

std::string EdgeInput(std::mt19937_64 &rng)
{
    std::string out;
    size_t segments = rng() % 12;
    bool text = rng() % 2; // start with text or with a break run
    for (size_t i = 0; i < segments; i++, text = !text) {
        size_t length = rng() % 3 == 0
                            ? 1 + rng() % 8
                            : kEdgeLengths[rng() % (sizeof kEdgeLengths / sizeof *kEdgeLengths)];
        if (!text && length > 300)
            length = 1 + length % 97;
        for (size_t j = 0; j < length; j++)
            out += text ? TextByte(rng) : "\r\n"[rng() % 2];
    }
    return out;
}

} // namespace

struct Walk {
    const char *name;
    int (*emit)(ExportSink *, const unsigned char *, uint64_t, unsigned char *);
    int available;
};

// What one build of the fast walk writes for `input`, read from a copy with nothing readable
// past its end, and what the plain byte-by-byte walk writes.
static void WalkBoth(const Walk &walk, const std::string &input, Recording *fast,
                     std::string *bytes, Sizes *sizes)
{
    static unsigned char gather[EXPORT_BLOCK_SIZE];
    GuardedCopy copy(input);
    ExportSink sink = SinkFor(fast);
    walk.emit(&sink, copy.data, input.size(), gather);
    ReferenceReversed(input, bytes, sizes);
}

// Each build of the fast walk against the plain byte-by-byte walk: the same bytes and the same
// writes.
TEST(Emit, FastWalksMatchThePlainWalk)
{
    const Walk walks[] = {{"SSE2", EmitReversedSse2, 1},
                          {"AVX2", EmitReversedAvx2, CpuHasAvx2()},
                          {"chosen", EmitReversed, 1}};
    for (const Walk &walk : walks) {
        if (!walk.available) {
            printf("%s walk not tried: this processor lacks it\n", walk.name);
            continue;
        }
        std::mt19937_64 rng(4242);
        for (int round = 0; round < 4000; round++) {
            std::string input = EdgeInput(rng);
            Recording fast;
            std::string bytes;
            Sizes sizes;
            WalkBoth(walk, input, &fast, &bytes, &sizes);
            ASSERT_EQ(fast.bytes, bytes)
                << walk.name << " round " << round << ", " << input.size() << " bytes";
            ASSERT_EQ(fast.sizes, sizes) << walk.name << " round " << round;
        }
    }
}

namespace {

// Texts of one kind of line, or of all kinds mixed, long enough that windows dense with marks,
// stretches without a break and the buffer's writes meet in every way. Each line is text of a
// length in [shortest, longest] and a run of [fewestBreaks, mostBreaks] CR and LF.
struct TextKind {
    const char *name;
    size_t shortest, longest, fewestBreaks, mostBreaks;
};

// One row a kind.
// clang-format off
const TextKind kTextKinds[] = {
    {"short_lines",   0,    12,   1, 2},
    {"typical_lines", 30,   130,  1, 2},
    {"long_lines",    600,  9000, 1, 2},
    {"break_runs",    0,    40,   1, 9},
};
// clang-format on

std::string TextOfKind(std::mt19937_64 &rng, const TextKind *kind, size_t size)
{
    std::string out;
    const size_t kinds = sizeof kTextKinds / sizeof *kTextKinds;
    while (out.size() < size) {
        const TextKind &line = kind ? *kind : kTextKinds[rng() % kinds];
        size_t length = line.shortest + rng() % (line.longest - line.shortest + 1);
        for (size_t j = 0; j < length; j++)
            out += TextByte(rng);
        size_t breaks = line.fewestBreaks + rng() % (line.mostBreaks - line.fewestBreaks + 1);
        for (size_t j = 0; j < breaks; j++)
            out += "\r\n"[rng() % 2];
    }
    return out;
}

} // namespace

TEST(Emit, FastWalksMatchThePlainWalkOnLongTexts)
{
    const Walk walks[] = {{"SSE2", EmitReversedSse2, 1}, {"AVX2", EmitReversedAvx2, CpuHasAvx2()}};
    for (const Walk &walk : walks) {
        if (!walk.available)
            continue;
        std::mt19937_64 rng(1812);
        for (size_t k = 0; k <= sizeof kTextKinds / sizeof *kTextKinds; k++) {
            bool mixed = k == sizeof kTextKinds / sizeof *kTextKinds;
            const char *name = mixed ? "mixed" : kTextKinds[k].name;
            for (int round = 0; round < 25; round++) {
                std::string input =
                    TextOfKind(rng, mixed ? nullptr : &kTextKinds[k], rng() % 60000);
                Recording fast;
                std::string bytes;
                Sizes sizes;
                WalkBoth(walk, input, &fast, &bytes, &sizes);
                ASSERT_EQ(fast.bytes, bytes) << walk.name << " " << name << " round " << round;
                ASSERT_EQ(fast.sizes, sizes) << walk.name << " " << name << " round " << round;
            }
        }
    }
}
