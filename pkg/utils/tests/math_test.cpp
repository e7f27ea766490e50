/*
 * Checks that MulIntFloat cuts fractions toward zero and clamps to the integer type's limits.
 */
#include "pkg/utils/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace utils {
namespace {

TEST(MulIntFloat, TruncatesTowardZeroAndSaturates) {
  // 95 * 1.05 is 99.75, so the result is 99; rounding would give 100.
  EXPECT_EQ(MulIntFloat<int64_t>(95, 1.05), 99);
  EXPECT_EQ(MulIntFloat<int64_t>(96, 1.05), 100);
  EXPECT_EQ(MulIntFloat<int64_t>(-95, 1.05), -99);
  EXPECT_EQ(MulIntFloat<int>(1000, 0.8), 800);
  EXPECT_EQ(MulIntFloat<uint32_t>(7, 0.5), 3u);
  EXPECT_EQ(MulIntFloat<int64_t>(INT64_MAX, 1.05), INT64_MAX);
  EXPECT_EQ(MulIntFloat<int64_t>(INT64_MIN, 2.0), INT64_MIN);
  EXPECT_EQ(MulIntFloat<uint16_t>(60000, 2.0), UINT16_MAX);
  // A negative product clamps to an unsigned type's minimum, zero.
  EXPECT_EQ(MulIntFloat<uint32_t>(5, -1.0), 0u);
  EXPECT_EQ(MulIntFloat<int>(5, std::nan("")), 0);
}

}  // namespace
}  // namespace utils
