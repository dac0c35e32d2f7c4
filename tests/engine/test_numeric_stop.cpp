/*
 * Checks the double-to-integer conversions, which clamp to the target's limits and turn NaN into
 * 0, the NaN-aware helpers beside them, and the routine that ends the process with a report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/stop.hpp"

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Numeric, SaturatingConversions) {
    struct Case {
        double in;
        uint64_t u64;
        uint32_t u32;
        int32_t i32;
    };
    // Fractions are cut toward zero, so -1.9 becomes -1 and not -2. 4294967296.0 is 2^32, the
    // first value past uint32_t, and 18446744073709551616.0 is 2^64, the first past uint64_t.
    const Case cases[] = {
        {kNaN, 0, 0, 0},
        {-1.0, 0, 0, -1},
        {-kInf, 0, 0, std::numeric_limits<int32_t>::min()},
        {kInf, UINT64_MAX, UINT32_MAX, INT32_MAX},
        {1.9, 1, 1, 1},
        {-1.9, 0, 0, -1},
        {4294967295.0, 4294967295u, UINT32_MAX, INT32_MAX},
        {4294967296.0, 4294967296u, UINT32_MAX, INT32_MAX},
        {18446744073709551616.0, UINT64_MAX, UINT32_MAX, INT32_MAX},
        {-2147483649.0, 0, 0, std::numeric_limits<int32_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(alder::num::to_u64(c.in), c.u64);
        EXPECT_EQ(alder::num::to_u32(c.in), c.u32);
        EXPECT_EQ(alder::num::to_i32(c.in), c.i32);
        // to_size is held to the 32-bit column: 4294967296.0 must give UINT32_MAX even where
        // size_t has 64 bits.
        EXPECT_EQ(alder::num::to_size(c.in), c.u32);
    }
    // The int64_t limits lie near 9.22e18 in magnitude, so 9.3e18 is just outside on either side.
    EXPECT_EQ(alder::num::to_i64(9.3e18), INT64_MAX);
    EXPECT_EQ(alder::num::to_i64(-9.3e18), INT64_MIN);
}

TEST(Numeric, FlagsAndNanIgnoringMinMax) {
    // The threshold is strict: 0.5 itself is still false.
    EXPECT_FALSE(alder::num::flag(0.5));
    EXPECT_TRUE(alder::num::flag(0.50001));
    EXPECT_FALSE(alder::num::flag(kNaN));
    EXPECT_EQ(alder::num::fmin_nan(kNaN, 2.0), 2.0);
    EXPECT_EQ(alder::num::fmax_nan(3.0, kNaN), 3.0);
    EXPECT_FALSE(alder::num::index_in_range(kNaN, 10));
    EXPECT_FALSE(alder::num::index_in_range(10, 10));
    EXPECT_TRUE(alder::num::index_in_range(9.99, 10));
    EXPECT_TRUE(std::isnan(alder::num::to_f32(kNaN)));
}

TEST(StopDeathTest, PrintsSentenceAndReport) {
    EXPECT_DEATH(alder::stop("hot_reload poisoned"), "alder: PANIC hot_reload poisoned\n  at .*\n\n  thread ");
}
}  // namespace
