#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/base/time_types.h"

namespace base {

class TimerQueue;

// A timer that a scheduler keeps in place: arming, re-arming and disarming it
// link and unlink the object itself, so they allocate nothing once the
// scheduler's heap has grown to its working size. The scheduler calls OnTimer
// on its own thread, without any of its locks held. The owner must disarm it
// (and see Disarm return true) or have seen OnTimer begin before destroying it.
class TimerEntry {
 public:
  TimerEntry() = default;
  TimerEntry(const TimerEntry&) = delete;
  TimerEntry& operator=(const TimerEntry&) = delete;

  virtual void OnTimer() = 0;

 protected:
  ~TimerEntry() = default;

 private:
  friend class TimerQueue;
  static constexpr size_t kNotArmed = SIZE_MAX;
  TimePoint due_{};
  uint64_t seq_ = 0;  // equal due times fire in arming order
  size_t index_ = kNotArmed;
  bool one_shot_ = false;  // one of the queue's own slots for a posted task
};

// TimerQueue is the timer store of a scheduler: a binary heap of entries
// ordered by (due time, arming order), plus a pool of reusable slots for
// posted one-shot tasks whose ids name the slot and its use, so Cancel finds
// its slot without a lookup table. Not thread-safe: its scheduler locks it.
class TimerQueue {
 public:
  // Entries still armed when the queue goes are not touched: their owners
  // must not disarm them on a scheduler that is gone.
  TimerQueue() = default;
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Queues task to run at due; never returns 0.
  TimerId Post(TimePoint due, Task task);
  // Takes a pending one-shot out and hands back its task, for the caller to
  // destroy outside its lock. Empty when the id ran, was cancelled, or never was.
  Task Cancel(TimerId id);

  // Arms entry for due, moving it when it is armed already.
  void Arm(TimerEntry& entry, TimePoint due);
  // True when entry was armed (it will not fire now).
  bool Disarm(TimerEntry& entry);

  // The earliest timer that is due at now: either a posted task (moved out,
  // its slot free again) or an entry for the caller to fire, and its due time.
  struct Due {
    Task task;
    TimerEntry* entry = nullptr;
    TimePoint due{};
  };
  bool TakeDue(TimePoint now, Due& out);

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // Due time of the earliest timer; only meaningful when not empty.
  TimePoint earliest() const { return heap_.front()->due_; }

  // Moves every posted task out into out (for a stopping scheduler that must
  // drop them outside its lock). Armed entries stay: they never fire once
  // nothing takes them, and their owners can still disarm them.
  void DropTasks(std::vector<Task>& out);

 private:
  struct Slot final : TimerEntry {
    Slot() { one_shot_ = true; }
    void OnTimer() override {}
    Task task;
    uint32_t use = 1;
    uint32_t index = 0;
  };

  void Insert(TimerEntry& e);
  void RemoveAt(size_t i);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  bool Less(size_t a, size_t b) const;
  void Place(size_t i, TimerEntry* e);
  void Release(Slot& s);

  std::vector<TimerEntry*> heap_;
  uint64_t next_seq_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<uint32_t> free_slots_;
};

}  // namespace base
