#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace nack {

// ReceiveLog is a ring bitmap of the sequence numbers that arrived on one stream,
// from which a NACK pass reads the numbers that are still missing. Recording an
// arrival is a few bit operations and takes no lock: arrivals, repairs, passes
// and switches all run on the connection's loop, and a caller on another
// thread posts there (GeneratorInterceptor does).
class ReceiveLog {
 public:
  // size must be a power of two from 64 to 32768.
  static base::Result<std::unique_ptr<ReceiveLog>> New(uint16_t size);
  explicit ReceiveLog(uint16_t size);

  void Add(uint16_t seq);
  // Writes the missing numbers into room (which must hold size() entries) and
  // returns how many there are.
  size_t MissingSeqNumbers(uint16_t skip_last_n, std::span<uint16_t> room) const;
  // Switching off also forgets everything, so that gaps count again only from
  // the first arrival after a switch back on.
  void ChangeIsEnabled(bool enabled);

  uint16_t size() const { return size_; }
  uint16_t last_consecutive() const { return last_consecutive_; }

 private:
  void Set(uint16_t seq) { packets_[(seq % size_) / 64] |= uint64_t{1} << (seq % 64); }
  void Clear(uint16_t seq) { packets_[(seq % size_) / 64] &= ~(uint64_t{1} << (seq % 64)); }
  bool Get(uint16_t seq) const { return (packets_[(seq % size_) / 64] >> (seq % 64)) & 1; }
  void FixLastConsecutive();

  std::vector<uint64_t> packets_;
  uint16_t size_;
  uint16_t end_ = 0;
  bool started_ = false;
  uint16_t last_consecutive_ = 0;
  bool enabled_ = true;
};

// Serial-number comparison: a is at or after b.
constexpr bool SeqAtOrAfter(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) < 0x8000; }

}  // namespace nack
