#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace twcc {

// PacketArrivalTimeMap holds the arrival times (µs) of a window of unwrapped
// transport-wide sequence numbers in a power-of-two ring, so that a number's
// slot is a mask away. The window spans at most kMaxNumberOfPackets numbers and
// the ring never shrinks below kMinCapacity.
class PacketArrivalTimeMap {
 public:
  static constexpr int64_t kMaxNumberOfPackets = 1 << 15;
  static constexpr int64_t kMinCapacity = 128;
  static constexpr int64_t kNotReceived = -1;

  void AddPacket(int64_t sequence_number, int64_t arrival_time);
  int64_t BeginSequenceNumber() const { return begin_; }
  int64_t EndSequenceNumber() const { return end_; }
  bool HasReceived(int64_t sequence_number) const;
  int64_t Clamp(int64_t sequence_number) const;
  // The first received number at or after Clamp(sequence_number), before the end.
  // found is false (and both values -1) when there is none.
  struct Found {
    int64_t sequence_number = -1;
    int64_t arrival_time = -1;
    bool found = false;
  };
  Found FindNextAtOrAfter(int64_t sequence_number) const;
  // Cuts the front up to the first received packet that arrived after
  // arrival_time_limit, never past sequence_number.
  void RemoveOldPackets(int64_t sequence_number, int64_t arrival_time_limit);
  void EraseTo(int64_t sequence_number);

  size_t capacity() const { return times_.size(); }

 private:
  int64_t& At(int64_t n) { return times_[static_cast<size_t>(n) & (times_.size() - 1)]; }
  int64_t At(int64_t n) const { return times_[static_cast<size_t>(n) & (times_.size() - 1)]; }
  void Reallocate(size_t new_capacity);
  void AdjustToSize(int64_t new_size);

  std::vector<int64_t> times_;
  int64_t begin_ = 0;
  int64_t end_ = 0;
};

}  // namespace twcc
