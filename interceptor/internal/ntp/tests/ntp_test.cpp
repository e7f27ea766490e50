/*
 * Pins the NTP conversions to exact values at the epochs and to a tolerance elsewhere.
 */
#include "interceptor/internal/ntp/ntp.h"

#include <gtest/gtest.h>

namespace ntp {
namespace {

using base::Duration;
using base::WallTime;

WallTime Unix(int64_t seconds, int64_t nanos = 0) {
  return WallTime(std::chrono::seconds(seconds) + Duration(nanos));
}

TEST(NTP, ToNTPCases) {
  struct Case {
    const char* name;
    WallTime time;
    uint64_t want;
  };
  const Case cases[] = {
      {"unix epoch", Unix(0), uint64_t{2208988800} << 32},
      // Half a second is 0.5 * (2^32 - 1), truncated.
      {"half second", Unix(1'700'000'000, 500'000'000), ((uint64_t{2208988800} + 1'700'000'000) << 32) | 2147483647u},
      {"before 1900", Unix(-2208988800LL - 10), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToNTP(c.time), c.want) << c.name;
  }
}

TEST(NTP, RoundTripKeepsMicroseconds) {
  for (int64_t nanos : {0LL, 1'000LL, 123'456'000LL, 999'999'000LL}) {
    WallTime t = Unix(1'700'000'000, nanos);
    Duration diff = ToTime(ToNTP(t)) - t;
    // ToNTP works in double, whose steps at about 3.9e9 seconds are near 0.5 us, so an exact round
    // trip cannot be expected.
    EXPECT_LT(std::abs(diff.count()), 1'000) << nanos;
  }
}

TEST(NTP, ToTimeOfEraStartAndFullFraction) {
  // Zero maps to the start of 1900, so it reads as a real time and not as unset.
  EXPECT_EQ(ToTime(0), Unix(-2208988800LL));
  // The fraction divisor is 2^32 - 1, so an all-ones fraction is a whole second.
  EXPECT_EQ(ToTime(0xFFFFFFFFu), Unix(-2208988800LL + 1));
  // The top and bottom 16 bits drop out, leaving low seconds and high fraction.
  EXPECT_EQ(Middle32(0x1122334455667788ULL), 0x33445566u);
}

}  // namespace
}  // namespace ntp
