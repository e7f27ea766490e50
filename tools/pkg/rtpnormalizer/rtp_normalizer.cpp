#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

#include <chrono>

namespace rtpnormalizer {

namespace {

// A backward step of more than this many sequence numbers is a new origin
// (the publisher restarted its numbering), not a late packet.
constexpr int32_t kMaxLateSeqNums = 10000;
// Late packets within these windows do not move the stored last values back.
constexpr int32_t kSeqStoreWindow = 1000;
constexpr int64_t kTimestampStoreWindow = 10'000'000;

// Distances are taken on the circle of sequence numbers and timestamps, so a
// step across the wrap from 65535 to 0 (or 2^32−1 to 0) counts as the short
// step it is, in either direction.
int32_t SeqDistance(uint16_t to, uint16_t from) { return static_cast<int16_t>(static_cast<uint16_t>(to - from)); }
int64_t TimestampDistance(uint32_t to, uint32_t from) { return static_cast<int32_t>(to - from); }

}  // namespace

RTPNormalizer::RTPNormalizer(uint32_t clockrate, const base::Clock& clock)
    : clock_(clock), lastNormalizedTimestampTime_(clock.Now()), clockrate_(clockrate) {}

void RTPNormalizer::SetClockrate(uint32_t clockrate) {
  std::lock_guard lock(mutex_);
  clockrate_ = clockrate;
}

void RTPNormalizer::DropOneSeqNum() {
  std::lock_guard lock(mutex_);
  ++deltaSeqNum_;
}

void RTPNormalizer::NeedRecalcDelta() {
  std::lock_guard lock(mutex_);
  needCalculateDelta_ = true;
}

uint32_t RTPNormalizer::targetTimestamp() const {
  const uint32_t ticksPerMs = clockrate_ / 1000;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - lastNormalizedTimestampTime_);
  const auto elapsedMs = static_cast<uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0);
  return lastNormalizedTimestamp_ + static_cast<uint32_t>(ticksPerMs * elapsedMs);
}

void RTPNormalizer::storeTimestamp(uint32_t ts) {
  const int64_t d = TimestampDistance(ts, lastNormalizedTimestamp_);
  if (d >= -kTimestampStoreWindow && d <= -1) return;  // an older frame
  lastNormalizedTimestamp_ = ts;
  lastNormalizedTimestampTime_ = clock_.Now();
}

void RTPNormalizer::storeSeqNum(uint16_t seq) {
  const int32_t d = SeqDistance(seq, lastNormalizedSeqNum_);
  if (d >= -kSeqStoreWindow && d <= -1) return;  // a late packet
  lastNormalizedSeqNum_ = seq;
}

Normalized RTPNormalizer::Normalize(uint16_t seq, uint32_t timestamp) {
  std::lock_guard lock(mutex_);
  uint16_t s = static_cast<uint16_t>(seq - static_cast<uint16_t>(deltaSeqNum_));
  uint32_t t = timestamp - static_cast<uint32_t>(deltaTimestamp_);
  bool seqOnly = false;
  if (!needCalculateDelta_ && SeqDistance(s, lastNormalizedSeqNum_) < -kMaxLateSeqNums) {
    needCalculateDelta_ = true;
    seqOnly = true;
  }
  if (needCalculateDelta_) {
    needCalculateDelta_ = false;
    deltaSeqNum_ = int64_t{seq} - int64_t{lastNormalizedSeqNum_} - 1;
    s = static_cast<uint16_t>(lastNormalizedSeqNum_ + 1);
    if (!seqOnly) {
      const uint32_t target = targetTimestamp();
      deltaTimestamp_ = int64_t{timestamp} - int64_t{target};
      t = target;
    }
  }
  storeTimestamp(t);
  storeSeqNum(s);
  return {s, t};
}

std::unique_ptr<RTPNormalizer> NewRTPNormalizer(uint32_t clockrate, const base::Clock& clock) {
  return std::make_unique<RTPNormalizer>(clockrate, clock);
}

}  // namespace rtpnormalizer
