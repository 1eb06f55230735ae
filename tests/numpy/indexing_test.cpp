// The slice arithmetic and stride helpers that indexing, reshaping and the interpreter's
// sequences share.
#include <gtest/gtest.h>

#include <limits>

#include "numpy/indexing.h"

namespace tw::numpy {
namespace {

using O = std::optional<std::int64_t>;
// Stands for an omitted slice part.
constexpr O none = std::nullopt;

TEST(Slices, ResolveStartStepAndCount) {
    // Bounds are clamped before counting. With length 5, stop -7 and step -1, the stop becomes -2
    // and is clamped to -1, so index 0 is still included and the count is 5. In the row of length
    // 10, the slice takes 9, 6 and 3 and stops before 0.
    struct Case {
        std::uint64_t length;
        O start, stop, step;
        std::int64_t want_start, want_step;
        std::uint64_t want_count;
    } cases[] = {
        {5, none, none, -1, 4, -1, 5},      {5, -100, 100, none, 0, 1, 5},  {5, 1, 4, 2, 1, 2, 2},
        {5, 4, 1, none, 4, 1, 0},           {5, -2, none, none, 3, 1, 2},   {5, none, -7, -1, 4, -1, 5},
        {0, none, none, none, 0, 1, 0},     {0, none, none, -1, -1, -1, 0}, {10, 9, 0, -3, 9, -3, 3},
        {5, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 1, 0, 1, 5},
        {5, none, none, std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::int64_t>::max(), 1},
    };
    for (const Case& c : cases) {
        auto r = slice_resolve(c.length, c.start, c.stop, c.step);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->count, c.want_count) << c.length << " " << c.start.value_or(-999) << " " << c.stop.value_or(-999);
        // For an empty slice only the count is checked; its start and step are not held to the
        // table.
        if (r->count) {
            EXPECT_EQ(r->start, c.want_start);
            EXPECT_EQ(r->step, c.want_step);
        }
    }
}

TEST(Slices, RefuseAZeroStepAndOversizedLengths) {
    auto zero = slice_resolve(5, none, none, 0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message(), "slice step cannot be zero");
    // 2^63 is one more than an int64 can hold, so the length is refused before the bounds are
    // resolved.
    auto huge = slice_resolve(std::uint64_t(1) << 63, none, none, none);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message(), "sequence is too large to slice");
}

TEST(Strides, CStridesAndOffsets) {
    const std::uint64_t shape[] = {2, 0, 3};
    // The zero-length axis counts as 1, so the first stride is 24 and not 0.
    EXPECT_EQ(c_strides_for_shape(shape, 8), (Strides{24, 24, 8}));
    const std::uint64_t big[] = {std::uint64_t(1) << 62, 4};
    // The first length does not enter any stride: 4 * 8 = 32, however large it is.
    EXPECT_EQ(c_strides_for_shape(big, 8)[0], 32);
    const std::uint64_t huge[] = {2, std::uint64_t(1) << 62, 8};
    // The product 2^62 * 8 * 8 is 2^68, so the stride saturates instead of wrapping.
    EXPECT_EQ(c_strides_for_shape(huge, 8)[0], std::numeric_limits<std::int64_t>::max());
    const std::uint64_t s2[] = {2, 3};
    const std::int64_t st[] = {8, -16};
    // Offsets follow C order with the last axis fastest, and negative ones are held as wrapped
    // unsigned values: 0, -16, -32, then 8, -8, -24.
    EXPECT_EQ(strided_offsets_vec(s2, st), (std::vector<std::uint64_t>{0, std::uint64_t(-16), std::uint64_t(-32), 8,
                                                                       std::uint64_t(-8), std::uint64_t(-24)}));
    const std::uint64_t empty[] = {3, 0};
    EXPECT_TRUE(strided_offsets_vec(empty, st).empty());
}

}  // namespace
}  // namespace tw::numpy
