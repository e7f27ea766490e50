#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
  void Close();
  bool closed() const;

 private:
  struct Shared {
    std::mutex round_mu;  // held for a whole round
    std::mutex mu;        // guards the two below
    bool closed = false;
    std::thread::id round_thread;  // the thread running a round, if any
  };
  base::Scheduler& scheduler_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex tasks_mu_;
  std::vector<std::unique_ptr<base::RepeatingTask>> tasks_;
};

}  // namespace interceptor
