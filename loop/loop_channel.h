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
#include "pkg/base/timer_queue.h"

namespace loop {

// What every LoopChannel of the process holds and has refused, for the
// metrics module (which sits below this layer and reads it through the
// process's wiring). Any thread.
struct LoopChannelFigures {
  uint64_t channels = 0;
  // The channels themselves and the segments they hold now.
  uint64_t bytes_held = 0;
  // Entries a full channel turned away since the process began, also those
  // of channels that have gone since.
  uint64_t refused = 0;
};
LoopChannelFigures LoopChannelTotals();

namespace channel_detail {

// The part of a channel that does not depend on its entries: its place in the
// process's list (for the totals), its counters and its segments' memory.
class ChannelBase {
 public:
  ChannelBase(const ChannelBase&) = delete;
  ChannelBase& operator=(const ChannelBase&) = delete;

  // Bytes of the channel and of its segments now. Any thread.
  uint64_t bytes_held() const { return bytes_.load(std::memory_order_relaxed); }
  // Entries refused so far. Any thread.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // Every segment is a block of its own pages, mapped while a channel grows
  // and unmapped when it gives memory back, so that what a burst took
  // leaves the process's resident memory once it is given back, whatever
  // the allocator does with small blocks.
  static constexpr size_t kSegmentBytes = 8192;

 protected:
  explicit ChannelBase(size_t own_bytes);
  ~ChannelBase();

  // Both on the producer's side (its loop, or under the producers' lock).
  void* MapSegment();  // null when the system has no memory to give
  void UnmapSegment(void* segment);
  void CountRefused() { refused_.store(refused_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

 private:
  friend LoopChannelFigures loop::LoopChannelTotals();
  // Written by the producer's side only; read by anyone.
  std::atomic<uint64_t> bytes_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace channel_detail

// LoopChannel is the one queue from one media loop to another for entries of
// type T: a bounded queue with a single producer (the source loop) and a
// single consumer (the target loop), so that neither side locks or allocates
// per entry. What a source loop pushes during one turn wakes the target once,
// at the end of that turn (a turn that fills a quarter of the channel's room
// wakes it early too, so that a burst drains while it is still being pushed);
// the target hands every entry, in order, to `deliver`.
// Threads that are no media loop share one more channel per target, whose
// producers take a lock among themselves (the consumer still takes none);
// their entries wake the target at once, one wake per batch.
//
// Get the channel with For(); a full channel refuses the entry (the caller
// counts the drop where it belongs). Channels live as long as their target
// loop, which keeps them; entries still queued when it stops are destroyed
// with it. So a target loop must outlive the loops that push to it (stop
// those first, as LoopPool does): the end of a source's turn still rings the
// target of what it pushed.
//
// Memory follows what crosses. The entries lie in segments of kSegmentEntries
// slots (a block of kSegmentBytes), linked in the order they fill; drained
// segments stay at the front of the chain, and the producer reuses the oldest
// of them once the consumer has left it, mapping a new one only when there is
// none, so a steady stream maps nothing and a segment's mapping is shared by
// all its slots. `capacity` bounds the entries queued at once, not memory
// taken up front: a pair of loops that carries a few packets at a time holds
// one or two segments, and one that never carries anything holds none. What a
// burst needed is given back: every kIdlePeriod of the producer's loop clock
// (a timer on that loop; on the target's for the shared channel), the drained
// segments that lay unused for the whole period are unmapped, and a channel
// that carried nothing for a whole period gives back all of them, its last one
// too once drained. An idle channel then holds no segment: only itself
// (kIdleFloorBytes).
template <typename T>
class LoopChannel final : public channel_detail::ChannelBase {
  struct Segment;

 public:
  using Deliver = void (*)(T& entry);

  static constexpr base::Duration kIdlePeriod = std::chrono::seconds(10);
  static constexpr size_t kSegmentEntries = (kSegmentBytes - sizeof(void*) - alignof(T)) / sizeof(T);
  static_assert(kSegmentEntries >= 1, "an entry larger than a segment");

  // The channel from the calling thread's loop (or from off any loop) to
  // target, made on first use with room for `capacity` entries (rounded up
  // to a power of two). Not for calls on the target loop itself.
  static LoopChannel& For(MediaLoop& target, size_t capacity, Deliver deliver) {
    if (MediaLoop* from = MediaLoop::Current()) {
      // Ids are never reused, so an entry for a loop that has gone is never
      // matched again.
      thread_local std::vector<std::pair<uint64_t, LoopChannel*>> mine;
      for (const auto& [id, ch] : mine) {
        if (id == target.id()) return *ch;
      }
      auto ch = std::make_shared<LoopChannel>(target, capacity, deliver, from);
      target.Adopt(ch);
      AttachTrimmer(ch, *from);
      mine.emplace_back(target.id(), ch.get());
      return *ch;
    }
    static std::mutex mu;
    static std::unordered_map<uint64_t, LoopChannel*> shared;
    std::lock_guard lock(mu);
    LoopChannel*& ch = shared[target.id()];
    if (ch == nullptr) {
      auto made = std::make_shared<LoopChannel>(target, capacity, deliver, nullptr);
      target.Adopt(made);
      AttachTrimmer(made, target);
      ch = made.get();
    }
    return *ch;
  }

  // producer: the loop that alone pushes, or null for threads off any loop
  // (which then share the channel under a lock).
  LoopChannel(MediaLoop& target, size_t capacity, Deliver deliver, MediaLoop* producer)
      : ChannelBase(sizeof(LoopChannel)),
        target_(target),
        mask_(RoundUp(capacity) - 1),
        early_mask_(mask_ >> 2),
        deliver_(deliver),
        producer_loop_(producer),
        drain_(*this),
        flush_(*this) {}
  ~LoopChannel() {
    // Both loops have ended: what is still queued goes with its segments.
    // The chain holds every segment, from the oldest drained one on.
    size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_relaxed);
    Segment* seg = oldest_;
    size_t base = oldest_base_;
    for (; head != tail; ++head) {
      while (head - base >= kSegmentEntries) {
        seg = seg->next;
        base += kSegmentEntries;
      }
      seg->slot(head - base)->~T();
    }
    while (oldest_ != nullptr) UnmapSegment(std::exchange(oldest_, oldest_->next));
  }

  // Moves entry in; false, leaving it, when the channel is full (or the
  // system has no memory for another segment).
  bool Push(T& entry) {
    if (producer_loop_ == nullptr) {
      {
        std::lock_guard lock(producer_mu_);
        if (!PushOne(entry)) return false;
      }
      target_.Ring(drain_);
      return true;
    }
    if (!PushOne(entry)) return false;
    if ((tail_.load(std::memory_order_relaxed) & early_mask_) == 0) target_.Ring(drain_);
    producer_loop_->AtTurnEnd(flush_);
    return true;
  }

  size_t capacity() const { return mask_ + 1; }
  MediaLoop& target() const { return target_; }

  // What an idle channel keeps once it has given its segments back.
  static constexpr size_t kIdleFloorBytes = sizeof(LoopChannel);

 private:
  struct Segment {
    // The next segment in queue order.
    Segment* next = nullptr;
    alignas(T) unsigned char slots[kSegmentEntries * sizeof(T)];
    T* slot(size_t i) { return std::launder(reinterpret_cast<T*>(slots + i * sizeof(T))); }
  };
  static_assert(sizeof(Segment) <= kSegmentBytes);

  static size_t RoundUp(size_t n) {
    size_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }

  bool PushOne(T& entry) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_seen_ > mask_) {
      head_seen_ = head_.load(std::memory_order_acquire);
      if (tail - head_seen_ > mask_) {
        CountRefused();
        return false;
      }
    }
    if (producing_ == nullptr || tail - producing_base_ >= kSegmentEntries) {
      if (!NextSegment(tail)) {
        CountRefused();
        return false;
      }
    }
    new (producing_->slot(tail - producing_base_)) T(std::move(entry));
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // The segment for the entry at tail, once the last is full (or was given
  // back idle): the oldest of the chain once the consumer has left it, or
  // newly mapped. Reusing the oldest, not the one drained last, lets the
  // consumer's cache give up the lines before the producer writes them
  // again (taking the one just drained cost a burst twice the CPU per entry).
  bool NextSegment(size_t tail) {
    Segment* s = nullptr;
    if (oldest_ != producing_) {
      const int64_t left = static_cast<int64_t>(Drained()) - 1;
      if (left >= 0) {
        s = std::exchange(oldest_, oldest_->next);
        oldest_base_ += kSegmentEntries;
        free_low_ = std::min(free_low_, left);
      }
    }
    if (s == nullptr) {
      void* mem = MapSegment();
      if (mem == nullptr) return false;
      s = new (mem) Segment;
    }
    s->next = nullptr;
    const size_t base = tail - tail % kSegmentEntries;
    if (producing_ != nullptr) {
      // The consumer follows the link once it has read the last entry of
      // the full segment, which the tail published with this entry shows it.
      producing_->next = s;
    } else {
      // The consumer has no segment of ours to follow (none yet, or all were
      // given back idle): it starts from this one.
      restart_.store(s, std::memory_order_release);
      oldest_ = s;
      oldest_base_ = base;
    }
    producing_ = s;
    producing_base_ = base;
    ArmTrim();
    return true;
  }

  // How many segments at the front of the chain the consumer has left for
  // good: it reads a segment's link when it reads the first entry after it,
  // and touches that segment no more once it has published the head past
  // that entry.
  size_t Drained() {
    const size_t past = oldest_base_ + kSegmentEntries + 1;
    if (head_seen_ < past) head_seen_ = head_.load(std::memory_order_acquire);
    if (head_seen_ < past) return 0;
    return (head_seen_ - 1 - oldest_base_) / kSegmentEntries;
  }

  // The trim timer runs on the producer's loop (the target's for the shared
  // channel) and is kept by that loop, not by the channel: a target may go
  // while a loop that pushed to it still runs or has yet to stop, and a
  // stopping loop still reads the entries armed on it. It reaches the
  // channel only while the channel still is.
  struct Trimmer final : base::TimerEntry {
    Trimmer(const std::shared_ptr<LoopChannel>& c, MediaLoop& l) : channel(c), loop(l) {}
    void OnTimer() override {
      if (std::shared_ptr<LoopChannel> c = channel.lock()) c->OnTrimTimer();
    }
    const std::weak_ptr<LoopChannel> channel;
    MediaLoop& loop;
  };

  static void AttachTrimmer(const std::shared_ptr<LoopChannel>& ch, MediaLoop& on) {
    auto trimmer = std::make_shared<Trimmer>(ch, on);
    ch->trimmer_ = trimmer.get();
    on.Adopt(std::move(trimmer));
  }

  void ArmTrim() {
    if (trim_armed_ || trimmer_ == nullptr) return;
    trim_armed_ = true;
    trimmer_->loop.Arm(*trimmer_, trimmer_->loop.clock().Now() + kIdlePeriod);
  }

  void OnTrimTimer() {
    if (producer_loop_ != nullptr) {
      Trim();
    } else {
      std::lock_guard lock(producer_mu_);
      Trim();
    }
  }

  // On the producer's side, every kIdlePeriod while the channel holds
  // segments: gives back the drained segments that lay unused for the whole
  // period, and everything once nothing was pushed for a whole period.
  void Trim() {
    trim_armed_ = false;
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const bool quiet = tail == tail_at_trim_;
    tail_at_trim_ = tail;
    head_seen_ = head_.load(std::memory_order_acquire);
    if (quiet && producing_ != nullptr && head_seen_ == tail) {
      // The consumer's last look at the segments came before it published
      // the head that caught up with our tail; it starts from restart_ next
      // time.
      while (oldest_ != nullptr) UnmapSegment(std::exchange(oldest_, oldest_->next));
      producing_ = nullptr;
    } else {
      size_t unused = quiet ? SIZE_MAX : static_cast<size_t>(std::max<int64_t>(free_low_, 0));
      for (size_t n = std::min(unused, Drained()); n > 0; --n) {
        UnmapSegment(std::exchange(oldest_, oldest_->next));
        oldest_base_ += kSegmentEntries;
      }
    }
    free_low_ = oldest_ != nullptr && oldest_ != producing_ ? static_cast<int64_t>(Drained()) : 0;
    if (producing_ != nullptr) ArmTrim();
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
    if (head == tail) return;
    if (Segment* s = restart_.exchange(nullptr, std::memory_order_acquire)) {
      // The segment we last read from, if any, was given back by the producer.
      reading_ = s;
      reading_base_ = head - head % kSegmentEntries;
    }
    const base::Clock& clock = target_.clock();
    const base::TimePoint start = clock.Now();
    while (head != tail) {
      if (head - reading_base_ >= kSegmentEntries) {
        // The producer reuses the one we leave once it sees the head past
        // this entry.
        reading_ = reading_->next;
        reading_base_ += kSegmentEntries;
      }
      T* slot = reading_->slot(head - reading_base_);
      T entry = std::move(*slot);
      slot->~T();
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
  const size_t early_mask_;  // a quarter of the room
  const Deliver deliver_;
  MediaLoop* const producer_loop_;
  std::mutex producer_mu_;  // only with shared producers
  DrainTask drain_;         // rung on the target
  FlushTask flush_;         // at the end of the producer loop's turn
  Trimmer* trimmer_ = nullptr;  // kept by the loop it is armed on

  // The producer's side (its loop, or under producer_mu_).
  Segment* producing_ = nullptr;  // where the entry at tail goes, unless full
  size_t producing_base_ = 0;     // the index of its first slot
  Segment* oldest_ = nullptr;     // the front of the chain: drained ones first
  size_t oldest_base_ = 0;
  size_t head_seen_ = 0;          // the last look at the consumer's index
  size_t tail_at_trim_ = 0;
  int64_t free_low_ = 0;  // the fewest drained segments left unused since the last trim
  bool trim_armed_ = false;

  // The consumer's side (the target loop).
  Segment* reading_ = nullptr;  // where the entry at head lies, unless read to its end
  size_t reading_base_ = 0;

  // Shared: the segment the consumer starts from when it has none of ours,
  // and the consumer's and producer's indexes, each on its own cache line.
  alignas(64) std::atomic<Segment*> restart_{nullptr};
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace loop
