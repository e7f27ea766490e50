#include "pkg/base/timer_queue.h"

#include <utility>

namespace base {

namespace {
constexpr int kSlotBits = 32;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
}  // namespace

TimerId TimerQueue::Post(TimePoint due, Task task) {
  Slot* s;
  if (!free_slots_.empty()) {
    s = slots_[free_slots_.back()].get();
    free_slots_.pop_back();
  } else {
    slots_.push_back(std::make_unique<Slot>());
    s = slots_.back().get();
    s->index = static_cast<uint32_t>(slots_.size() - 1);
  }
  s->task = std::move(task);
  s->due_ = due;
  Insert(*s);
  return (uint64_t{s->use} << kSlotBits) | s->index;
}

Task TimerQueue::Cancel(TimerId id) {
  const uint64_t index = id & kSlotMask;
  const uint32_t use = static_cast<uint32_t>(id >> kSlotBits);
  if (use == 0 || index >= slots_.size()) return {};
  Slot& s = *slots_[index];
  if (s.use != use || s.index_ == TimerEntry::kNotArmed) return {};
  RemoveAt(s.index_);
  Task task = std::move(s.task);
  Release(s);
  return task;
}

void TimerQueue::Arm(TimerEntry& entry, TimePoint due) {
  if (entry.index_ != TimerEntry::kNotArmed) RemoveAt(entry.index_);
  entry.due_ = due;
  Insert(entry);
}

bool TimerQueue::Disarm(TimerEntry& entry) {
  if (entry.index_ == TimerEntry::kNotArmed) return false;
  RemoveAt(entry.index_);
  return true;
}

bool TimerQueue::TakeDue(TimePoint now, Due& out) {
  if (heap_.empty() || heap_.front()->due_ > now) return false;
  TimerEntry* e = heap_.front();
  RemoveAt(0);
  out.due = e->due_;
  if (e->one_shot_) {
    auto& s = static_cast<Slot&>(*e);
    out.task = std::move(s.task);
    out.entry = nullptr;
    Release(s);
  } else {
    out.entry = e;
  }
  return true;
}

void TimerQueue::DropTasks(std::vector<Task>& out) {
  size_t kept = 0;
  for (TimerEntry* e : heap_) {
    if (e->one_shot_) {
      auto& s = static_cast<Slot&>(*e);
      s.index_ = TimerEntry::kNotArmed;
      out.push_back(std::move(s.task));
      Release(s);
    } else {
      heap_[kept++] = e;
    }
  }
  heap_.resize(kept);
  for (size_t i = 0; i < heap_.size(); ++i) heap_[i]->index_ = i;
  for (size_t i = heap_.size() / 2; i-- > 0;) SiftDown(i);
}

void TimerQueue::Release(Slot& s) {
  s.task = nullptr;
  // A new use makes the old id stale; 0 stays reserved for "no timer".
  if (++s.use == 0) s.use = 1;
  free_slots_.push_back(s.index);
}

void TimerQueue::Insert(TimerEntry& e) {
  e.seq_ = next_seq_++;
  heap_.push_back(&e);
  e.index_ = heap_.size() - 1;
  SiftUp(e.index_);
}

void TimerQueue::RemoveAt(size_t i) {
  TimerEntry* gone = heap_[i];
  TimerEntry* last = heap_.back();
  heap_.pop_back();
  gone->index_ = TimerEntry::kNotArmed;
  if (last == gone) return;
  Place(i, last);
  // The moved entry may belong above or below its new place.
  SiftUp(i);
  SiftDown(last->index_);
}

bool TimerQueue::Less(size_t a, size_t b) const {
  const TimerEntry* x = heap_[a];
  const TimerEntry* y = heap_[b];
  return x->due_ != y->due_ ? x->due_ < y->due_ : x->seq_ < y->seq_;
}

void TimerQueue::Place(size_t i, TimerEntry* e) {
  heap_[i] = e;
  e->index_ = i;
}

void TimerQueue::SiftUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) return;
    TimerEntry* p = heap_[parent];
    Place(parent, heap_[i]);
    Place(i, p);
    i = parent;
  }
}

void TimerQueue::SiftDown(size_t i) {
  const size_t n = heap_.size();
  for (;;) {
    size_t best = i;
    size_t l = 2 * i + 1;
    size_t r = l + 1;
    if (l < n && Less(l, best)) best = l;
    if (r < n && Less(r, best)) best = r;
    if (best == i) return;
    TimerEntry* b = heap_[best];
    Place(best, heap_[i]);
    Place(i, b);
    i = best;
  }
}

}  // namespace base
