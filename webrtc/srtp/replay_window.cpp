/*
 * Handles the less usual moves of a replay window and rebuilds full packet indices from 16-bit
 * sequence numbers. A session estimates an index, tests it, and records it only once the packet
 * has passed.
 */
#include "webrtc/srtp/replay_window.h"

#include <algorithm>
#include <bit>

namespace srtp {

ReplayWindow::ReplayWindow(size_t size) : size_(size) {
  const uint64_t bits = std::max<uint64_t>(64, std::bit_ceil(static_cast<uint64_t>(size)));
  mask_ = bits - 1;
  if (bits > kInlineBits) heap_ = std::make_unique<uint64_t[]>(bits / 64);
}

void ReplayWindow::AcceptOther(uint64_t index) {
  const uint64_t ring = mask_ + 1;
  uint64_t* bits = words();
  // After a jump of a whole ring or more, every stored bit is stale.
  if (!started_ || (index > highest_ && index - highest_ >= ring)) {
    std::fill(bits, bits + ring / 64, uint64_t{0});
    highest_ = index;
    started_ = true;
  } else if (index > highest_) {
    // Clear the slots of highest+1 .. index, a word at a time where it can.
    for (uint64_t from = highest_ + 1; from <= index;) {
      // In a 64-slot ring, moving from 60 to 70 clears slots 61 to 63, then 0 to 6.
      const uint64_t slot = from & mask_;
      const uint64_t offset = slot % 64;
      const uint64_t n = std::min<uint64_t>(64 - offset, index - from + 1);
      const uint64_t m = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << offset;
      bits[slot / 64] &= ~m;
      from += n;
    }
    highest_ = index;
  } else if (highest_ - index >= size_) {
    // Older than the window: its slot now belongs to a newer index.
    return;
  }
  Set(index);
}

std::optional<uint64_t> EstimateIndex(const ReplayWindow& window, uint16_t seq) {
  if (!window.started()) return seq;
  const uint64_t roc = window.highest() >> 16;
  const int32_t s_l = static_cast<int32_t>(window.highest() & 0xffff);
  const int32_t s = seq;
  uint64_t v = roc;
  // With highest 0x1fffe, sequence 1 gives 0x20001; with highest 0x10002, sequence 0xffff belongs
  // to the previous rollover and gives 0xffff.
  if (s_l < 0x8000) {
    if (s - s_l > 0x8000 && roc > 0) v = roc - 1;
  } else if (s_l - 0x8000 > s) {
    v = roc + 1;
  }
  if (v > 0xffffffff) return std::nullopt;
  return v << 16 | seq;
}

}  // namespace srtp
