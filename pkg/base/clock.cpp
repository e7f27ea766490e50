/*
 * One mutex guards both the manual time and the timer queue, and wall time follows steady time at
 * a fixed offset. Advance sets a target, then RunOne takes due timers one at a time and steps time
 * to each. Callbacks run with the mutex free, since they may call back into the clock and it is
 * not recursive.
 */
#include "pkg/base/clock.h"

namespace base {

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start, WallTime wall_start)
    : now_(start), wall_offset_(wall_start.time_since_epoch() - start.time_since_epoch()) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return WallTime(now_.time_since_epoch() + wall_offset_);
}

void ManualClock::Post(Task task) { PostDelayed(Duration::zero(), std::move(task)); }

TimerId ManualClock::PostDelayed(Duration delay, Task task) {
  std::lock_guard lock(mu_);
  if (delay < Duration::zero()) delay = Duration::zero();
  return timers_.Post(now_ + delay, std::move(task));
}

void ManualClock::Cancel(TimerId id) {
  // The task is destroyed after the lock is let go: what it holds may cancel or
  // schedule timers from its destructor.
  Task dropped;
  {
    std::lock_guard lock(mu_);
    dropped = timers_.Cancel(id);
  }
}

void ManualClock::Arm(TimerEntry& entry, TimePoint due) {
  std::lock_guard lock(mu_);
  timers_.Arm(entry, due);
}

bool ManualClock::Disarm(TimerEntry& entry) {
  std::lock_guard lock(mu_);
  return timers_.Disarm(entry);
}

bool ManualClock::RunOne(TimePoint limit) {
  TimerQueue::Due due;
  {
    std::lock_guard lock(mu_);
    if (!timers_.TakeDue(limit, due)) return false;
    // A timer armed for the past must not turn time back: with now at 10 and due at 7, now stays
    // 10.
    if (due.due > now_) now_ = due.due;
  }
  if (due.entry != nullptr) {
    due.entry->OnTimer();
  } else {
    due.task();
  }
  return true;
}

void ManualClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  // Timers that callbacks add up to the target fire in this same call.
  while (RunOne(target)) {
  }
  std::lock_guard lock(mu_);
  // Covers the stretch after the last timer, unless a callback already advanced further.
  if (now_ < target) now_ = target;
}

void ManualClock::RunPending() { Advance(Duration::zero()); }

size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace base
