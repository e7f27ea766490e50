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
    auto state = std::make_shared<State>();
    state->scheduler = &scheduler;
    state->cb = std::move(cb);
    {
      std::lock_guard lock(mu_);
      state_ = state;
    }
    Schedule(state, first_delay);
  }

  void Stop() {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(mu_);
      state = std::move(state_);
    }
    if (!state) return;
    std::lock_guard lock(state->mu);
    state->stopped = true;
    if (state->timer != 0) state->scheduler->Cancel(state->timer);
    state->timer = 0;
  }

  bool running() const {
    std::lock_guard lock(mu_);
    return state_ != nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    Scheduler* scheduler = nullptr;
    Callback cb;
    TimerId timer = 0;
    bool stopped = false;
  };

  static void Schedule(const std::shared_ptr<State>& state, Duration delay) {
    std::lock_guard lock(state->mu);
    if (state->stopped) return;
    std::weak_ptr<State> weak = state;
    state->timer = state->scheduler->PostDelayed(delay, [weak] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu);
        if (s->stopped) return;
        s->timer = 0;
      }
      Duration next = s->cb();
      if (next > Duration::zero()) Schedule(s, next);
    });
  }

  mutable std::mutex mu_;
  std::shared_ptr<State> state_;
};

}  // namespace base
