#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace srtp {

// ReplayWindow remembers the highest packet index accepted and which of the
// `size` indices below it were accepted too (RFC 3711 3.3.2). The bits live in
// a ring indexed by the packet index, so moving forward clears only the slots
// that the new highest index passes over.
class ReplayWindow {
 public:
  enum class Check { kNew, kSeen, kTooOld };

  // size in [1, 32768]; the ring rounds it up to a power of two of at least 64.
  explicit ReplayWindow(size_t size);

  bool started() const { return started_; }
  uint64_t highest() const { return highest_; }

  Check Test(uint64_t index) const;
  // Records an index that passed Test and authentication.
  void Accept(uint64_t index);

 private:
  bool Bit(uint64_t index) const;

  size_t size_;
  uint64_t mask_;  // ring bits - 1
  std::unique_ptr<uint64_t[]> bits_;
  uint64_t highest_ = 0;
  bool started_ = false;
};

// The 48-bit SRTP packet index of `seq`, guessed from the highest index seen so
// far (RFC 3711 Appendix A); nullopt once the rollover counter would pass 2^32.
// The first packet of a stream starts it with a rollover counter of 0, and a
// guess below 0 is taken as a jump forward instead, as the receiver cannot know
// of a rollover before its first packet.
std::optional<uint64_t> EstimateIndex(const ReplayWindow& window, uint16_t seq);

}  // namespace srtp
