/*
 * Runs periodic rounds on a scheduler, either at once or after the first sign that they have work,
 * and ends them together. Each round shares a small state block with its owner, through which
 * closing is announced and a running round is waited for. Locks nest with tasks_mu_ outside the
 * shared mu.
 */
#include "interceptor/stage_timers.h"

namespace interceptor {

bool StageTimers::Start(base::Duration interval, std::function<void()> round) {
  std::lock_guard lock(tasks_mu_);
  if (closed()) return false;
  StartLocked(interval, interval, std::move(round));
  return true;
}

bool StageTimers::StartWhenNeeded(base::Duration interval, std::function<void()> round) {
  std::lock_guard lock(tasks_mu_);
  if (closed()) return false;
  waiting_ = Waiting{interval, std::move(round), scheduler_.clock().Now()};
  // Needed may have come first; without this check the round would wait for another call.
  if (needed_) StartWaitingLocked();
  return true;
}

void StageTimers::Needed() {
  std::lock_guard lock(tasks_mu_);
  needed_ = true;
  if (waiting_ && !closed()) StartWaitingLocked();
}

void StageTimers::StartWaitingLocked() {
  Waiting w = std::move(*waiting_);
  waiting_.reset();
  // The next of the beats that began at StartWhenNeeded.
  const base::Duration into = (scheduler_.clock().Now() - w.since) % w.interval;
  // With a 100 ms interval and 230 ms elapsed, into is 30 and the first delay 70 ms. Exactly on a
  // beat, the delay is a full interval.
  StartLocked(w.interval, w.interval - into, std::move(w.round));
}

void StageTimers::StartLocked(base::Duration interval, base::Duration first, std::function<void()> round) {
  auto task = std::make_unique<base::RepeatingTask>();
  // The callback holds its own reference to the shared state, which therefore outlives a
  // StageTimers destroyed by its own round.
  task->Start(scheduler_, first, [shared = shared_, interval, round = std::move(round)]() -> base::Duration {
    std::lock_guard running(shared->round_mu);
    {
      std::lock_guard lock(shared->mu);
      if (shared->closed) return base::Duration::zero();
      shared->round_thread = std::this_thread::get_id();
    }
    // mu is free here, so the round may call closed() or Close() without deadlock.
    round();
    std::lock_guard lock(shared->mu);
    shared->round_thread = {};
    return interval;
  });
  tasks_.push_back(std::move(task));
}

void StageTimers::Close() {
  bool inside_round = false;
  {
    std::lock_guard lock(tasks_mu_);
    {
      std::lock_guard closing(shared_->mu);
      if (shared_->closed) return;
      shared_->closed = true;
      inside_round = shared_->round_thread == std::this_thread::get_id();
    }
    for (auto& t : tasks_) t->Stop();
    waiting_.reset();
  }
  // Waits for a round already running elsewhere. Closed from inside a round (the
  // stage dropped by its own timer), there is nothing to wait for.
  if (!inside_round) {
    std::lock_guard wait(shared_->round_mu);
  }
}

bool StageTimers::closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

}  // namespace interceptor
