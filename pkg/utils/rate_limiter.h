#pragma once

#include <cstdint>
#include <mutex>

#include "pkg/base/clock.h"

namespace utils {

// RateLimiter is a token bucket: it holds at most `burst` tokens, starts full,
// and gains `ratePerSecond` tokens per second of the clock. Allow takes one
// token when there is one and never waits, so a caller on an event loop can
// skip the work instead of delaying it. A rate of zero or less (or NaN, or one
// so small that a token takes centuries) never refills: only the starting
// tokens are granted. An infinite rate allows every call. Safe from any thread.
class RateLimiter {
 public:
  RateLimiter(const base::Clock& clock, double ratePerSecond, int burst = 1);

  bool Allow();

 private:
  const base::Clock& clock_;
  const bool unlimited_;
  // The time one token takes to come back; none when tokens never come back.
  const base::Duration interval_;
  const bool refills_;
  const int64_t burst_;
  std::mutex mu_;
  // The time at which the bucket would be full again, in whole nanoseconds,
  // so that a call exactly one interval after a grant finds its token.
  base::TimePoint fullAt_;
  int64_t granted_ = 0;
};

}  // namespace utils
