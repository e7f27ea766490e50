/*
 * Pins down, on a hand-driven clock, when the limiter lets a line through and which held-back
 * count comes with it.
 */
#include "internal/pkg/lumowebrtc/datachannels/log_limiter.h"

#include <gtest/gtest.h>

namespace datachannels {
namespace {

TEST(LogLimiter, OneLinePerIntervalWithTheCountHeldBack) {
  base::ManualClock clock;
  LogLimiter limiter(clock, std::chrono::seconds(1));
  EXPECT_EQ(limiter.Allow(), std::optional<uint64_t>(0));
  EXPECT_FALSE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  clock.Advance(std::chrono::milliseconds(999));
  // At 999 ms the one-second interval is still running, so this third refusal brings the next
  // count to 3.
  EXPECT_FALSE(limiter.Allow());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(limiter.Allow(), std::optional<uint64_t>(3));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(limiter.Allow(), std::optional<uint64_t>(0));
}

}  // namespace
}  // namespace datachannels
