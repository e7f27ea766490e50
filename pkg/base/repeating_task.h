#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "pkg/base/clock.h"

namespace base {

// RepeatingTask runs a callback every interval on a Scheduler until Stop. The
// callback returns the delay until its next run (return the interval to keep the
// pace, or a zero/negative duration to end the task). Stop may be called from any
// thread, more than once, and from inside the callback; after Stop returns no new
// run starts (a run already executing on another thread finishes).
//
// Each Start makes one timer entry, which every run re-arms in place: a
// running task allocates nothing.
class RepeatingTask {
 public:
  using Callback = std::function<Duration()>;

  RepeatingTask() = default;
  ~RepeatingTask() { Stop(); }
  RepeatingTask(const RepeatingTask&) = delete;
  RepeatingTask& operator=(const RepeatingTask&) = delete;

  // Starts (or restarts) the task; the first run comes after first_delay.
  void Start(Scheduler& scheduler, Duration first_delay, Callback cb) {
    Stop();
    auto state = std::make_shared<State>(scheduler, std::move(cb));
    {
      std::lock_guard lock(mu_);
      state_ = state;
    }
    std::lock_guard lock(state->mu);
    state->ArmLocked(state, first_delay);
  }

  void Stop() {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(mu_);
      state = std::move(state_);
    }
    if (!state) return;
    // Let go after both locks: it may be the last reference.
    std::shared_ptr<State> armed;
    std::lock_guard lock(state->mu);
    state->stopped = true;
    if (state->scheduler.Disarm(*state)) armed = std::move(state->self);
  }

  bool running() const {
    std::lock_guard lock(mu_);
    return state_ != nullptr;
  }

 private:
  // Lock order: State::mu, then the scheduler's own lock (taken by Arm and
  // Disarm); the scheduler never calls OnTimer holding its lock.
  struct State final : TimerEntry {
    State(Scheduler& s, Callback c) : scheduler(s), cb(std::move(c)) {}

    // Under mu. While armed the state holds itself: the scheduler keeps only
    // a plain pointer, and the task may be stopped and let go meanwhile. The
    // reference is given up by the run it arms, or by a Stop whose Disarm
    // took the entry out before that run began.
    // keep is taken only when the entry is armed; otherwise the caller lets it
    // go once the lock is released.
    void ArmLocked(std::shared_ptr<State>& keep, Duration delay) {
      if (stopped) return;
      self = std::move(keep);
      scheduler.Arm(*this, scheduler.clock().Now() + delay);
    }

    void OnTimer() override {
      std::shared_ptr<State> keep;  // outlives the lock below, and this run
      {
        std::lock_guard lock(mu);
        keep = std::move(self);
        if (stopped) return;
      }
      Duration next = cb();
      std::lock_guard lock(mu);
      if (next > Duration::zero()) ArmLocked(keep, next);
    }

    std::mutex mu;
    Scheduler& scheduler;
    Callback cb;
    bool stopped = false;          // under mu
    std::shared_ptr<State> self;   // under mu: set while armed
  };

  mutable std::mutex mu_;
  std::shared_ptr<State> state_;
};

}  // namespace base
