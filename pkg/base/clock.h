#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/base/time_types.h"
#include "pkg/base/timer_queue.h"

namespace base {

// Clock gives steady time for durations and wall time for stamps. Code takes a
// Clock so that tests can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
};

// The process's real clock.
class SystemClock final : public Clock {
 public:
  static const SystemClock& Instance();
  TimePoint Now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }
  WallTime WallNow() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
};

// Scheduler runs tasks and timers on one thread (a media loop) or, in tests, on
// the thread that advances a ManualClock. PostDelayed suits one-shot timers;
// a timer that fires again and again (a ticker, a retransmission) is a
// TimerEntry that its owner re-arms in place, which allocates nothing.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual const Clock& clock() const = 0;
  // Runs task soon on the scheduler's thread. Safe from any thread.
  virtual void Post(Task task) = 0;
  // Runs task once after delay. Safe from any thread. Returns an id for Cancel.
  virtual TimerId PostDelayed(Duration delay, Task task) = 0;
  // Cancels a pending timer; a timer that already ran or is running is unaffected.
  virtual void Cancel(TimerId id) = 0;
  // True when called on the scheduler's own thread.
  virtual bool IsCurrent() const = 0;
  // Arms entry to fire once at due (moving it when armed already). Safe from
  // any thread.
  virtual void Arm(TimerEntry& entry, TimePoint due) = 0;
  // Takes entry out. True when it was armed: it will not fire for that arming.
  // False when it was not armed, or was already taken to fire (OnTimer is
  // running or about to run on the scheduler's thread). Safe from any thread.
  virtual bool Disarm(TimerEntry& entry) = 0;
};

// ManualClock is a Clock and a Scheduler whose time moves only by Advance. Due
// timers fire in due order, each seeing Now() equal to its due time; posted tasks
// run at the next Advance or RunPending. Tasks run without the internal lock, so
// they may post, schedule and cancel.
class ManualClock final : public Clock, public Scheduler {
 public:
  explicit ManualClock(TimePoint start = TimePoint(Duration(1'000'000'000'000)),
                       WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  WallTime WallNow() const override;

  const Clock& clock() const override { return *this; }
  void Post(Task task) override;
  TimerId PostDelayed(Duration delay, Task task) override;
  void Cancel(TimerId id) override;
  bool IsCurrent() const override { return true; }
  void Arm(TimerEntry& entry, TimePoint due) override;
  bool Disarm(TimerEntry& entry) override;

  // Moves time forward by d, firing every timer that falls due on the way.
  void Advance(Duration d);
  // Runs posted tasks (and timers already due) without moving time.
  void RunPending();
  size_t PendingTimers() const;

 private:
  bool RunOne(TimePoint limit);

  mutable std::mutex mu_;
  TimePoint now_;
  Duration wall_offset_;
  // Equal due times fire in scheduling order.
  TimerQueue timers_;
};

}  // namespace base
