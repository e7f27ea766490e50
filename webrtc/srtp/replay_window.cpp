#include "webrtc/srtp/replay_window.h"

#include <algorithm>
#include <bit>

namespace srtp {

ReplayWindow::ReplayWindow(size_t size) : size_(size) {
  uint64_t bits = std::max<uint64_t>(64, std::bit_ceil(static_cast<uint64_t>(size)));
  mask_ = bits - 1;
  bits_ = std::make_unique<uint64_t[]>(bits / 64);
}

bool ReplayWindow::Bit(uint64_t index) const {
  uint64_t slot = index & mask_;
  return (bits_[slot / 64] >> (slot % 64)) & 1;
}

ReplayWindow::Check ReplayWindow::Test(uint64_t index) const {
  if (!started_ || index > highest_) return Check::kNew;
  if (highest_ - index >= size_) return Check::kTooOld;
  return Bit(index) ? Check::kSeen : Check::kNew;
}

void ReplayWindow::Accept(uint64_t index) {
  const uint64_t ring = mask_ + 1;
  if (!started_ || (index > highest_ && index - highest_ >= ring)) {
    std::fill(bits_.get(), bits_.get() + ring / 64, uint64_t{0});
    highest_ = index;
    started_ = true;
  } else if (index > highest_) {
    // Clear the slots of highest+1 .. index, a word at a time where it can.
    for (uint64_t from = highest_ + 1; from <= index;) {
      uint64_t slot = from & mask_;
      uint64_t offset = slot % 64;
      uint64_t n = std::min<uint64_t>(64 - offset, index - from + 1);
      uint64_t m = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1) << offset;
      bits_[slot / 64] &= ~m;
      from += n;
    }
    highest_ = index;
  }
  uint64_t slot = index & mask_;
  bits_[slot / 64] |= uint64_t{1} << (slot % 64);
}

std::optional<uint64_t> EstimateIndex(const ReplayWindow& window, uint16_t seq) {
  if (!window.started()) return seq;
  const uint64_t roc = window.highest() >> 16;
  const int32_t s_l = static_cast<int32_t>(window.highest() & 0xffff);
  const int32_t s = seq;
  uint64_t v = roc;
  if (s_l < 0x8000) {
    if (s - s_l > 0x8000 && roc > 0) v = roc - 1;
  } else if (s_l - 0x8000 > s) {
    v = roc + 1;
  }
  if (v > 0xffffffff) return std::nullopt;
  return v << 16 | seq;
}

}  // namespace srtp
