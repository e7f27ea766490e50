#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/repeating_task.h"

namespace interceptor {

// StageTimers runs a stage's periodic rounds (reports, NACK passes, feedback) on
// the connection's scheduler. Close stops them all once and waits for a round
// that is running on another thread, so nothing is sent after Close returns; a
// round started after Close does nothing.
class StageTimers {
 public:
  explicit StageTimers(base::Scheduler& scheduler) : scheduler_(scheduler) {}
  ~StageTimers() { Close(); }
  StageTimers(const StageTimers&) = delete;
  StageTimers& operator=(const StageTimers&) = delete;

  // Runs round every interval, the first one interval from now. Does nothing
  // (and returns false) once closed.
  bool Start(base::Duration interval, std::function<void()> round);
  // Like Start, for rounds that have nothing to do until the stage has
  // something for them (a stream to report on): the timer is armed at the
  // first Needed only, in the phase it would have had from this call, so the
  // rounds that do run come when they would have come. An idle connection
  // then does not wake for empty rounds. Does nothing once closed.
  bool StartWhenNeeded(base::Duration interval, std::function<void()> round);
  // The rounds of StartWhenNeeded have work from now on (also when called
  // before it); the first call arms them, later ones cost a lock. Any thread.
  void Needed();
  void Close();
  bool closed() const;

 private:
  struct Shared {
    std::mutex round_mu;  // held for a whole round
    std::mutex mu;        // guards the two below
    bool closed = false;
    std::thread::id round_thread;  // the thread running a round, if any
  };
  struct Waiting {
    base::Duration interval;
    std::function<void()> round;
    base::TimePoint since;
  };
  // Under tasks_mu_.
  void StartLocked(base::Duration interval, base::Duration first, std::function<void()> round);
  void StartWaitingLocked();

  base::Scheduler& scheduler_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex tasks_mu_;
  std::vector<std::unique_ptr<base::RepeatingTask>> tasks_;
  std::optional<Waiting> waiting_;  // under tasks_mu_
  bool needed_ = false;             // under tasks_mu_
};

}  // namespace interceptor
