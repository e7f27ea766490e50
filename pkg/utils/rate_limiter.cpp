#include "pkg/utils/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace utils {

namespace {

// Beyond this a token never comes back in practice (and the interval would not
// fit the duration type).
constexpr double kMaxIntervalNs = 1e18;

double intervalNs(double rate) { return rate > 0 && !std::isinf(rate) ? 1e9 / rate : 0; }

}  // namespace

RateLimiter::RateLimiter(const base::Clock& clock, double ratePerSecond, int burst)
    : clock_(clock),
      unlimited_(std::isinf(ratePerSecond) && ratePerSecond > 0),
      interval_(std::max<int64_t>(1, std::llround(std::min(intervalNs(ratePerSecond), kMaxIntervalNs)))),
      refills_(ratePerSecond > 0 && intervalNs(ratePerSecond) < kMaxIntervalNs),
      burst_(std::max(burst, 0)),
      fullAt_(clock.Now()) {}

bool RateLimiter::Allow() {
  if (unlimited_) return true;
  std::lock_guard lock(mu_);
  if (!refills_) {
    if (granted_ >= burst_) return false;
    ++granted_;
    return true;
  }
  if (burst_ == 0) return false;
  // A token is in hand when the bucket would be full within burst-1 intervals.
  base::TimePoint now = clock_.Now();
  if (now < fullAt_ - interval_ * (burst_ - 1)) return false;
  fullAt_ = std::max(fullAt_, now) + interval_;
  return true;
}

}  // namespace utils
