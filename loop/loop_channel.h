#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loop/media_loop.h"

namespace loop {

// LoopChannel is the one queue from one media loop to another for entries of
// type T: a bounded ring with a single producer (the source loop) and a single
// consumer (the target loop), so that neither side locks or allocates per
// entry. What a source loop pushes during one turn wakes the target once, at
// the end of that turn (a turn that fills a quarter of the ring wakes it
// early too, so that a burst drains while it is still being pushed); the
// target hands every entry, in order, to `deliver`.
// Threads that are no media loop share one more channel per target, whose
// producers take a lock among themselves (the consumer still takes none);
// their entries wake the target at once, one wake per batch.
//
// Get the channel with For(); a full channel refuses the entry (the caller
// counts the drop where it belongs). Channels live as long as their target
// loop, which keeps them; entries still queued when it stops are destroyed
// with it. So a target loop must outlive the loops that push to it (stop
// those first, as LoopPool does): the end of a source's turn still rings the
// target of what it pushed. Every slot is made with the channel, so that its
// memory (about 850 KiB for a ring of 8192 packets) is taken at once: made as
// the first lap reached them, the slots' pages grew the process's memory a
// little with every stretch of traffic until each ring of each pair of loops
// had gone round once, which looked like growth without end.
template <typename T>
class LoopChannel {
 public:
  using Deliver = void (*)(T& entry);

  // The channel from the calling thread's loop (or from off any loop) to
  // target, made on first use with room for `capacity` entries (rounded up
  // to a power of two). Not for calls on the target loop itself.
  static LoopChannel& For(MediaLoop& target, size_t capacity, Deliver deliver) {
    if (MediaLoop::Current() != nullptr) {
      // Ids are never reused, so an entry for a loop that has gone is never
      // matched again.
      thread_local std::vector<std::pair<uint64_t, LoopChannel*>> mine;
      for (const auto& [id, ch] : mine) {
        if (id == target.id()) return *ch;
      }
      auto ch = std::make_shared<LoopChannel>(target, capacity, deliver, false);
      target.Adopt(ch);
      mine.emplace_back(target.id(), ch.get());
      return *ch;
    }
    static std::mutex mu;
    static std::unordered_map<uint64_t, LoopChannel*> shared;
    std::lock_guard lock(mu);
    LoopChannel*& ch = shared[target.id()];
    if (ch == nullptr) {
      auto made = std::make_shared<LoopChannel>(target, capacity, deliver, true);
      target.Adopt(made);
      ch = made.get();
    }
    return *ch;
  }

  LoopChannel(MediaLoop& target, size_t capacity, Deliver deliver, bool shared_producers)
      : target_(target),
        mask_(RoundUp(capacity) - 1),
        early_mask_(mask_ >> 2),
        slots_(MakeSlots(mask_ + 1)),
        deliver_(deliver),
        shared_producers_(shared_producers),
        drain_(*this),
        flush_(*this) {}
  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;
  ~LoopChannel() {
    for (size_t i = 0; i <= mask_; i++) slots_[i].~T();
    ::operator delete(slots_, std::align_val_t{alignof(T)});
  }

  // Moves entry in; false, leaving it, when the channel is full.
  bool Push(T& entry) {
    if (shared_producers_) {
      {
        std::lock_guard lock(producer_mu_);
        if (!PushOne(entry)) return false;
      }
      target_.Ring(drain_);
      return true;
    }
    if (!PushOne(entry)) return false;
    if ((tail_.load(std::memory_order_relaxed) & early_mask_) == 0) target_.Ring(drain_);
    if (MediaLoop* from = MediaLoop::Current()) from->AtTurnEnd(flush_);
    return true;
  }

  size_t capacity() const { return mask_ + 1; }
  MediaLoop& target() const { return target_; }

 private:
  static size_t RoundUp(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }

  static T* MakeSlots(size_t n) {
    T* slots = static_cast<T*>(::operator new(sizeof(T) * n, std::align_val_t{alignof(T)}));
    for (size_t i = 0; i < n; i++) new (&slots[i]) T();
    return slots;
  }

  bool PushOne(T& entry) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_seen_ > mask_) {
      head_seen_ = head_.load(std::memory_order_acquire);
      if (tail - head_seen_ > mask_) return false;
    }
    slots_[tail & mask_] = std::move(entry);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // On the target: what was queued when it started; a later batch rings again.
  // A drain that has run for a slice of the loop's time, or that sees a
  // posted task waiting, rings itself for the rest and returns, so that what
  // other threads posted (a session's set-up, a stop) runs between entries:
  // one entry may fan out to hundreds of senders, and a whole backlog at once
  // held every such hop for tens of milliseconds.
  void Drain() {
    size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    const base::Clock& clock = target_.clock();
    const base::TimePoint start = clock.Now();
    while (head != tail) {
      T entry = std::move(slots_[head & mask_]);
      slots_[head & mask_] = T();
      // The slot is free before the entry is delivered: what delivery does
      // (even pushing back to a loop) never waits on this channel.
      head_.store(++head, std::memory_order_release);
      deliver_(entry);
      if (head != tail && (target_.TasksWaiting() || clock.Now() - start >= MediaLoop::kTurnSlice)) {
        target_.Ring(drain_);
        return;
      }
    }
  }

  struct DrainTask final : LoopTask {
    explicit DrainTask(LoopChannel& c) : channel(c) {}
    void RunOnLoop() override { channel.Drain(); }
    LoopChannel& channel;
  };
  struct FlushTask final : LoopTask {
    explicit FlushTask(LoopChannel& c) : channel(c) {}
    void RunOnLoop() override { channel.target_.Ring(channel.drain_); }
    LoopChannel& channel;
  };

  MediaLoop& target_;
  const size_t mask_;
  const size_t early_mask_;  // a quarter of the ring
  T* const slots_;           // every slot made, empty until pushed to
  const Deliver deliver_;
  const bool shared_producers_;
  std::mutex producer_mu_;  // only with shared producers
  DrainTask drain_;         // rung on the target
  FlushTask flush_;         // at the end of the producer loop's turn
  // Consumer's index and producer's index, each on its own cache line, and
  // the producer's last look at the consumer's.
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  size_t head_seen_ = 0;
};

}  // namespace loop
