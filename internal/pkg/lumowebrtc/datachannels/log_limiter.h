#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "pkg/base/clock.h"

namespace datachannels {

// Lets one warning through per interval, so a peer that keeps sending bad
// input cannot flood the log; the lines held back are counted and reported
// with the next one let through.
class LogLimiter {
 public:
  LogLimiter(const base::Clock& clock, base::Duration interval) : clock_(clock), interval_(interval) {}

  // The number of lines suppressed since the last one let through, or
  // nothing when this one is suppressed too.
  std::optional<uint64_t> Allow();

 private:
  const base::Clock& clock_;
  const base::Duration interval_;
  std::mutex mu_;
  std::optional<base::TimePoint> last_;
  uint64_t suppressed_ = 0;
};

}  // namespace datachannels
