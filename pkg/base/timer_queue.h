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
  size_t index_ = kNotArmed;  // its place in the queue's heap
  bool one_shot_ = false;     // one of the queue's own slots for a posted task
};

// TimerQueue is the timer store of a scheduler: a four-ary heap of entries
// ordered by (due time, arming order), plus a pool of reusable slots for
// posted one-shot tasks whose ids name the slot and its use, so Cancel finds
// its slot without a lookup table. The heap holds each entry's due time and
// order beside its pointer, so ordering reads only the heap's own array: with
// thousands of timers armed, the entries themselves are cold, and a move
// touches each one only to tell it its new place. Not thread-safe: its
// scheduler locks it.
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
  TimePoint earliest() const { return heap_.front().due; }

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

  struct Node {
    TimePoint due;
    uint64_t seq;  // equal due times fire in arming order
    TimerEntry* entry;
    bool operator<(const Node& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };
  static constexpr size_t kArity = 4;

  void Insert(TimerEntry& e, TimePoint due);
  TimerEntry* RemoveAt(size_t i);
  // Carry node (a copy: it may be the one at i) from the hole at i up or
  // down to its place and put it there.
  void SiftUp(size_t i, Node node);
  void SiftDown(size_t i, Node node);
  void Place(size_t i, const Node& node);
  void Release(Slot& s);

  std::vector<Node> heap_;
  uint64_t next_seq_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<uint32_t> free_slots_;
};

}  // namespace base
