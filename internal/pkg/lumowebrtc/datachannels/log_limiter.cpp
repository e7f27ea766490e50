/*
 * Decides under a lock whether a warning goes out, counting refusals and handing that count to the
 * next success.
 */
#include "internal/pkg/lumowebrtc/datachannels/log_limiter.h"

namespace datachannels {

std::optional<uint64_t> LogLimiter::Allow() {
  const base::TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return std::nullopt;
  }
  last_ = now;
  uint64_t held = suppressed_;
  suppressed_ = 0;
  return held;
}

}  // namespace datachannels
