#pragma once

#include "pkg/base/clock.h"

namespace base {

// The time a loop's current turn started, for stamps taken per packet: a loop
// reads its clock once at the start of each dispatch and publishes it here for
// its own thread, so that what runs in the turn reads a thread-local instead of
// the clock. The stamp trails the clock by at most the turn's length.
namespace turn_time_internal {
inline constinit thread_local const Clock* clock = nullptr;
inline constinit thread_local TimePoint now{};
}  // namespace turn_time_internal

// clock's time at the start of the calling thread's current loop turn, when
// that loop runs on clock; otherwise (off a loop, between turns, another clock
// such as a test's ManualClock driven by hand) clock.Now() exactly.
inline TimePoint TurnNow(const Clock& clock) {
  if (turn_time_internal::clock == &clock) return turn_time_internal::now;
  return clock.Now();
}

// Set by a loop around one dispatch on its own thread.
class TurnTimeScope {
 public:
  TurnTimeScope(const Clock& clock, TimePoint now)
      : outer_clock_(turn_time_internal::clock), outer_now_(turn_time_internal::now) {
    turn_time_internal::clock = &clock;
    turn_time_internal::now = now;
  }
  ~TurnTimeScope() {
    turn_time_internal::clock = outer_clock_;
    turn_time_internal::now = outer_now_;
  }
  TurnTimeScope(const TurnTimeScope&) = delete;
  TurnTimeScope& operator=(const TurnTimeScope&) = delete;
  // A later reading of the same clock within the turn.
  static void Update(TimePoint now) { turn_time_internal::now = now; }

 private:
  const Clock* const outer_clock_;
  const TimePoint outer_now_;
};

}  // namespace base
