#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace utils {

// Returned when a call comes sooner than its interval allows.
extern const base::Error ErrVeryOftenRunFunc;  // "very often run func"

// Runs fn only when more than interval (in whole milliseconds) has passed since
// the time stored in last_run (Unix milliseconds; 0 lets the first call through),
// storing the new time before fn runs, so a failing fn still counts as a run.
// The test and the store are separate atomic steps: two callers racing may both
// run, which keyframe-request spacing tolerates.
template <typename Fn>
base::Error RunWithTimeRegulate(const base::Clock& clock, std::atomic<int64_t>& last_run, base::Duration interval,
                                Fn&& fn) {
  auto unix_ms = [&clock] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
  };
  int64_t interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  if (unix_ms() - last_run.load() > interval_ms) {
    last_run.store(unix_ms());
    return std::forward<Fn>(fn)();
  }
  return ErrVeryOftenRunFunc;
}

}  // namespace utils
