/*
 * Keeps pending timers in an array heap whose nodes point at entries, while each entry records its
 * own index so that it can be removed without a search. Inserting, moving and removing rely on two
 * sift walks, which write through Place to keep array and indices in step. Slots of posted tasks
 * return to a free list once the task is taken, cancelled or dropped.
 */
#include "pkg/base/timer_queue.h"

#include <algorithm>
#include <utility>

namespace base {

namespace {
// An id has the slot's use in its high half and the slot's index in its low half: use 2 of slot 3
// gives 2 * 2^32 + 3 = 8589934595.
constexpr int kSlotBits = 32;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
}  // namespace

TimerId TimerQueue::Post(TimePoint due, Task task) {
  Slot* s;
  if (!free_slots_.empty()) {
    s = slots_[free_slots_.back()].get();
    free_slots_.pop_back();
  } else {
    // Held by pointer: heap nodes point at slots, which must not move when slots_ grows.
    slots_.push_back(std::make_unique<Slot>());
    s = slots_.back().get();
    s->index = static_cast<uint32_t>(slots_.size() - 1);
  }
  s->task = std::move(task);
  Insert(*s, due);
  return (uint64_t{s->use} << kSlotBits) | s->index;
}

Task TimerQueue::Cancel(TimerId id) {
  const uint64_t index = id & kSlotMask;
  const uint32_t use = static_cast<uint32_t>(id >> kSlotBits);
  if (use == 0 || index >= slots_.size()) return {};
  Slot& s = *slots_[index];
  if (s.use != use || s.index_ == TimerEntry::kNotArmed) return {};
  RemoveAt(s.index_);
  // Moved out before Release, which would otherwise destroy the task here.
  Task task = std::move(s.task);
  Release(s);
  return task;
}

void TimerQueue::Arm(TimerEntry& entry, TimePoint due) {
  if (entry.index_ == TimerEntry::kNotArmed) return Insert(entry, due);
  // Moved in place: up or down from where it is, one walk.
  const size_t i = entry.index_;
  const Node node{due, next_seq_++, &entry};
  if (i > 0 && node < heap_[(i - 1) / kArity]) {
    SiftUp(i, node);
  } else {
    SiftDown(i, node);
  }
}

bool TimerQueue::Disarm(TimerEntry& entry) {
  if (entry.index_ == TimerEntry::kNotArmed) return false;
  RemoveAt(entry.index_);
  return true;
}

bool TimerQueue::TakeDue(TimePoint now, Due& out) {
  if (heap_.empty() || heap_.front().due > now) return false;
  out.due = heap_.front().due;
  TimerEntry* e = RemoveAt(0);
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
  for (const Node& n : heap_) {
    if (n.entry->one_shot_) {
      auto& s = static_cast<Slot&>(*n.entry);
      s.index_ = TimerEntry::kNotArmed;
      out.push_back(std::move(s.task));
      Release(s);
    } else {
      heap_[kept++] = n;
    }
  }
  heap_.resize(kept);
  // SiftDown updates only the nodes it places, so every index is set first.
  for (size_t i = 0; i < heap_.size(); ++i) heap_[i].entry->index_ = i;
  // Restores heap order from the last parent up to the root. With 13 nodes it starts at 13 / 4 =
  // 3, just past the last parent, 2. The bound check matters for an empty heap, where i is 0.
  for (size_t i = heap_.size() / kArity + 1; i-- > 0;) {
    if (i < heap_.size()) SiftDown(i, heap_[i]);
  }
}

void TimerQueue::Release(Slot& s) {
  s.task = nullptr;
  // A new use makes the old id stale; 0 stays reserved for "no timer".
  if (++s.use == 0) s.use = 1;
  free_slots_.push_back(s.index);
}

void TimerQueue::Insert(TimerEntry& e, TimePoint due) {
  heap_.push_back({});
  SiftUp(heap_.size() - 1, Node{due, next_seq_++, &e});
}

TimerEntry* TimerQueue::RemoveAt(size_t i) {
  TimerEntry* gone = heap_[i].entry;
  gone->index_ = TimerEntry::kNotArmed;
  const Node last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return gone;
  // The last node fills the hole; it may belong above or below it.
  if (i > 0 && last < heap_[(i - 1) / kArity]) {
    SiftUp(i, last);
  } else {
    SiftDown(i, last);
  }
  return gone;
}

void TimerQueue::Place(size_t i, const Node& node) {
  heap_[i] = node;
  node.entry->index_ = i;
}

void TimerQueue::SiftUp(size_t i, Node node) {
  while (i > 0) {
    const size_t parent = (i - 1) / kArity;
    if (!(node < heap_[parent])) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, node);
}

void TimerQueue::SiftDown(size_t i, Node node) {
  const size_t n = heap_.size();
  for (;;) {
    // Node 2 has children 9 to 12; the last group may be shorter.
    const size_t first = kArity * i + 1;
    if (first >= n) break;
    const size_t end = std::min(first + kArity, n);
    size_t best = first;
    for (size_t c = first + 1; c < end; ++c) {
      if (heap_[c] < heap_[best]) best = c;
    }
    if (!(heap_[best] < node)) break;
    Place(i, heap_[best]);
    i = best;
  }
  Place(i, node);
}

}  // namespace base
