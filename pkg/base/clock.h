#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace base {

using Duration = std::chrono::nanoseconds;
// Monotonic time; only differences mean something.
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;
// Wall-clock time, for NTP stamps, file names and logs.
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

using namespace std::chrono_literals;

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

using Task = std::function<void()>;
using TimerId = uint64_t;

// Scheduler runs tasks and timers on one thread (a media loop) or, in tests, on
// the thread that advances a ManualClock. Timers are not per-packet work, so a
// std::function per timer is fine.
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
  TimerId next_id_ = 1;
  // Ordered by (due time, id) so that equal due times fire in scheduling order.
  std::map<std::pair<TimePoint, TimerId>, Task> timers_;
  std::map<TimerId, TimePoint> due_of_;
};

}  // namespace base
