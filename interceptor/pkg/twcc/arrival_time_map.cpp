/*
 * Keeps arrival times for a sliding window [begin_, end_) of sequence numbers laid over a ring.
 * AddPacket extends the window at either end or restarts it, while RemoveOldPackets and EraseTo
 * cut its front; AdjustToSize decides when Reallocate swaps in a larger or smaller ring. When the
 * window grows, the ring is resized before new slots are written, and skipped slots are set to
 * kNotReceived because they may still hold times of earlier numbers.
 */
#include "interceptor/pkg/twcc/arrival_time_map.h"

#include <algorithm>

namespace twcc {

void PacketArrivalTimeMap::AddPacket(int64_t n, int64_t t) {
  if (times_.empty()) {
    times_.assign(kMinCapacity, kNotReceived);
    begin_ = n;
    end_ = n + 1;
    At(n) = t;
    return;
  }
  if (n >= begin_ && n < end_) {
    At(n) = t;
    return;
  }
  if (n < begin_) {
    if (end_ - n > kMaxNumberOfPackets) return;
    // begin_ moves only at the end of this branch, because Reallocate copies the old range and the
    // gap loop stops at the old front.
    AdjustToSize(end_ - n);
    At(n) = t;
    for (int64_t i = n + 1; i < begin_; ++i) At(i) = kNotReceived;
    begin_ = n;
    return;
  }
  int64_t new_end = n + 1;
  if (new_end >= end_ + kMaxNumberOfPackets) {
    // Nothing held is within reach of the new number: start over at it.
    begin_ = n;
    end_ = new_end;
    At(n) = t;
    return;
  }
  // Raised before the resize, so the span stays within 32768 and Reallocate copies no dropped
  // number over a live one. Adding 80000 when end_ is 50001 gives 80001 - 32768 = 47233.
  if (begin_ < new_end - kMaxNumberOfPackets) begin_ = new_end - kMaxNumberOfPackets;
  AdjustToSize(new_end - begin_);
  for (int64_t i = end_; i < n; ++i) At(i) = kNotReceived;
  end_ = new_end;
  At(n) = t;
}

bool PacketArrivalTimeMap::HasReceived(int64_t n) const {
  return n >= begin_ && n < end_ && At(n) != kNotReceived;
}

int64_t PacketArrivalTimeMap::Clamp(int64_t n) const { return std::clamp(n, begin_, end_); }

PacketArrivalTimeMap::Found PacketArrivalTimeMap::FindNextAtOrAfter(int64_t n) const {
  for (int64_t i = Clamp(n); i < end_; ++i) {
    int64_t t = At(i);
    if (t != kNotReceived) return {i, t, true};
  }
  return {};
}

void PacketArrivalTimeMap::RemoveOldPackets(int64_t n, int64_t limit) {
  // Gaps hold -1, so any limit of -1 or more removes them together with the old arrivals.
  int64_t check_to = std::min(n, end_);
  while (begin_ < check_to && At(begin_) <= limit) ++begin_;
  AdjustToSize(end_ - begin_);
}

void PacketArrivalTimeMap::EraseTo(int64_t n) {
  if (n < begin_) return;
  if (n >= end_) {
    begin_ = end_;
    return;
  }
  begin_ = n;
  AdjustToSize(end_ - begin_);
}

void PacketArrivalTimeMap::AdjustToSize(int64_t new_size) {
  auto capacity = static_cast<int64_t>(times_.size());
  if (new_size > capacity) {
    // Doubling needs a non-zero start, which AddPacket's first assign provides, and keeps the
    // power of two that the mask in At relies on.
    int64_t c = capacity;
    while (c < new_size) c *= 2;
    Reallocate(static_cast<size_t>(c));
  }
  capacity = static_cast<int64_t>(times_.size());
  int64_t floor = std::max(kMinCapacity, new_size);
  // Shrinking waits until the ring exceeds four times the need, so small changes in size do not
  // cause repeated copying. With 99 numbers in 1024 slots, it halves down to 128.
  if (capacity > std::max(kMinCapacity, 4 * new_size)) {
    int64_t c = capacity;
    while (c >= 2 * floor) c /= 2;
    Reallocate(static_cast<size_t>(c));
  }
}

void PacketArrivalTimeMap::Reallocate(size_t new_capacity) {
  std::vector<int64_t> next(new_capacity, kNotReceived);
  for (int64_t i = begin_; i < end_; ++i) next[static_cast<size_t>(i) & (new_capacity - 1)] = At(i);
  times_ = std::move(next);
}

}  // namespace twcc
