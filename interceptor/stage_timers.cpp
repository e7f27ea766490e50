#include "interceptor/stage_timers.h"

namespace interceptor {

bool StageTimers::Start(base::Duration interval, std::function<void()> round) {
  std::lock_guard lock(tasks_mu_);
  if (closed()) return false;
  auto task = std::make_unique<base::RepeatingTask>();
  task->Start(scheduler_, interval, [shared = shared_, interval, round = std::move(round)]() -> base::Duration {
    std::lock_guard running(shared->round_mu);
    {
      std::lock_guard lock(shared->mu);
      if (shared->closed) return base::Duration::zero();
      shared->round_thread = std::this_thread::get_id();
    }
    round();
    std::lock_guard lock(shared->mu);
    shared->round_thread = {};
    return interval;
  });
  tasks_.push_back(std::move(task));
  return true;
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
