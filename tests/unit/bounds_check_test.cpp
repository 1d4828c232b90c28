// The reversed walk's bounds check (TOLVAR_CHECK_BOUNDS) on its own: accesses just inside the
// view and the gather buffer go through, and each kind of access outside them aborts, below the
// start as well as past the end.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "reversed_walk.h"

namespace {

enum Target { VIEW, GATHER };

struct Access {
    const char *name;
    Target target;
    int64_t first; // from the start of the view or buffer; negative is below it
    uint64_t count;
    bool aborts;
};

// Shown by name in test names and failures.
void PrintTo(const Access &a, std::ostream *os)
{
    *os << a.name;
}

const uint64_t kViewLength = 100;

// clang-format off
const Access kAccesses[] = {
    {"whole_view", VIEW, 0, kViewLength, false},
    {"last_byte", VIEW, kViewLength - 1, 1, false},
    {"nothing_at_the_end", VIEW, kViewLength, 0, false},
    {"nothing_below", VIEW, -1, 0, false},
    {"first_byte_past_the_end", VIEW, kViewLength, 1, true},
    {"across_the_end", VIEW, kViewLength - 1, 2, true},
    {"starting_past_the_end", VIEW, kViewLength + 1, 1, true},
    {"window_starting_past_the_end", VIEW, kViewLength + 64, 64, true},
    {"byte_below", VIEW, -1, 1, true},
    {"below_into_the_view", VIEW, -1, 2, true},
    {"window_below", VIEW, -64, 64, true},
    {"window_below_into_the_view", VIEW, -63, 64, true},
    {"whole_buffer", GATHER, 0, EXPORT_BLOCK_SIZE, false},
    {"buffer_last_byte", GATHER, EXPORT_BLOCK_SIZE - 1, 1, false},
    {"buffer_past_the_end", GATHER, EXPORT_BLOCK_SIZE, 1, true},
    {"buffer_word_across_the_end", GATHER, EXPORT_BLOCK_SIZE - 8, GATHER_MOVE, true},
    {"buffer_starting_past_the_end", GATHER, EXPORT_BLOCK_SIZE + 1, 1, true},
    {"buffer_below", GATHER, -1, 1, true},
    {"buffer_word_below_into_it", GATHER, -16, GATHER_MOVE, true},
};
// clang-format on

// The view and the buffer lie inside one larger block, so that every pointer a row forms,
// below or past either, points into memory the test owns.
const int64_t kMargin = 256;
unsigned char storage[kMargin + EXPORT_BLOCK_SIZE + kMargin];

void CheckAccess(const Access &a)
{
    const unsigned char *base = storage + kMargin;
    WALK_BOUNDS(base, kViewLength, base);
    if (a.target == VIEW)
        CHECK_VIEW(base + a.first, a.count);
    else
        CHECK_GATHER(base + a.first, a.count);
}

class BoundsCheckTest : public ::testing::TestWithParam<Access> {};

TEST_P(BoundsCheckTest, AbortsOutsideOnly)
{
    const Access &a = GetParam();
    // The message names the access as offsets, and the bounds it broke.
    std::string what = a.target == VIEW ? "view read" : "gather buffer access";
    std::string size = std::to_string(a.target == VIEW ? kViewLength : EXPORT_BLOCK_SIZE);
    std::string message = "reversed walk: " + what + " of \\[" + std::to_string(a.first) + ", " +
                          std::to_string(a.first + (int64_t)a.count) + "\\) outside \\[0, " +
                          size + "\\)";
    if (a.aborts)
        EXPECT_DEATH(CheckAccess(a), message);
    else
        EXPECT_EXIT((CheckAccess(a), exit(0)), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Accesses, BoundsCheckTest, ::testing::ValuesIn(kAccesses),
                         [](const ::testing::TestParamInfo<Access> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
