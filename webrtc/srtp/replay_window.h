#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace srtp {

// ReplayWindow remembers the highest packet index accepted and which of the
// `size` indices below it were accepted too (RFC 3711 3.3.2). The bits live in
// a ring indexed by the packet index, so moving forward clears only the slots
// that the new highest index passes over. A ring of up to kInlineBits (the
// sessions' default window) lives inside the object, next to the highest
// index, so that a packet touches no separately allocated memory; larger rings
// go to the heap.
class ReplayWindow {
 public:
  enum class Check { kNew, kSeen, kTooOld };
  static constexpr size_t kInlineBits = 1024;

  // size in [1, 32768]; the ring rounds it up to a power of two of at least 64.
  explicit ReplayWindow(size_t size);
  ReplayWindow(const ReplayWindow&) = delete;
  ReplayWindow& operator=(const ReplayWindow&) = delete;
  ReplayWindow(ReplayWindow&&) noexcept = default;
  ReplayWindow& operator=(ReplayWindow&&) noexcept = default;

  bool started() const { return started_; }
  uint64_t highest() const { return highest_; }

  Check Test(uint64_t index) const {
    if (!started_ || index > highest_) return Check::kNew;
    if (highest_ - index >= size_) return Check::kTooOld;
    const uint64_t slot = index & mask_;
    return (words()[slot / 64] >> (slot % 64)) & 1 ? Check::kSeen : Check::kNew;
  }

  // Records an index that passed Test and authentication. The next index in
  // order, the usual case, sets one bit.
  void Accept(uint64_t index) {
    if (started_ && index == highest_ + 1) {
      highest_ = index;
      Set(index);
    } else {
      AcceptOther(index);
    }
  }

  // Moves the highest index on (or starts the window) without recording the
  // index: for an owner that tells only kTooOld from the rest, such as a
  // sender allowed to repeat itself. Test cannot tell kSeen from kNew on a
  // window kept this way.
  void Advance(uint64_t index) {
    if (!started_ || index > highest_) {
      highest_ = index;
      started_ = true;
    }
  }

 private:
  const uint64_t* words() const { return heap_ ? heap_.get() : inline_.data(); }
  uint64_t* words() { return heap_ ? heap_.get() : inline_.data(); }
  void Set(uint64_t index) {
    const uint64_t slot = index & mask_;
    words()[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  void AcceptOther(uint64_t index);

  uint64_t highest_ = 0;
  uint64_t mask_;  // ring bits - 1
  size_t size_;
  bool started_ = false;
  std::unique_ptr<uint64_t[]> heap_;  // rings above kInlineBits
  std::array<uint64_t, kInlineBits / 64> inline_{};
};

// The 48-bit SRTP packet index of `seq`, guessed from the highest index seen so
// far (RFC 3711 Appendix A); nullopt once the rollover counter would pass 2^32.
// The first packet of a stream starts it with a rollover counter of 0, and a
// guess below 0 is taken as a jump forward instead, as the receiver cannot know
// of a rollover before its first packet.
std::optional<uint64_t> EstimateIndex(const ReplayWindow& window, uint16_t seq);

}  // namespace srtp
