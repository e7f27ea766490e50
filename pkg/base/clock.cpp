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
  TimerId id = next_id_++;
  TimePoint due = now_ + delay;
  timers_.emplace(std::make_pair(due, id), std::move(task));
  due_of_.emplace(id, due);
  return id;
}

void ManualClock::Cancel(TimerId id) {
  // The task is destroyed after the lock is let go: what it holds may cancel or
  // schedule timers from its destructor.
  Task dropped;
  {
    std::lock_guard lock(mu_);
    auto it = due_of_.find(id);
    if (it == due_of_.end()) return;
    auto node = timers_.extract({it->second, id});
    if (!node.empty()) dropped = std::move(node.mapped());
    due_of_.erase(it);
  }
}

bool ManualClock::RunOne(TimePoint limit) {
  Task task;
  {
    std::lock_guard lock(mu_);
    if (timers_.empty()) return false;
    auto it = timers_.begin();
    if (it->first.first > limit) return false;
    if (it->first.first > now_) now_ = it->first.first;
    task = std::move(it->second);
    due_of_.erase(it->first.second);
    timers_.erase(it);
  }
  task();
  return true;
}

void ManualClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  while (RunOne(target)) {
  }
  std::lock_guard lock(mu_);
  if (now_ < target) now_ = target;
}

void ManualClock::RunPending() { Advance(Duration::zero()); }

size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace base
