#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

#include <chrono>
#include <utility>

namespace rtpnormalizer {

namespace {

// A backward step of more than this many sequence numbers is a new origin
// (the publisher restarted its numbering), not a late packet.
constexpr int32_t kMaxLateSeqNums = 10000;
// Late frames within this window do not move the stored last timestamp back.
constexpr int64_t kTimestampStoreWindow = 10'000'000;

// Distances are taken on the circle of sequence numbers and timestamps, so a
// step across the wrap from 65535 to 0 (or 2^32−1 to 0) counts as the short
// step it is, in either direction.
int32_t SeqDistance(uint16_t to, uint16_t from) { return static_cast<int16_t>(static_cast<uint16_t>(to - from)); }
int64_t TimestampDistance(uint32_t to, uint32_t from) { return static_cast<int32_t>(to - from); }

}  // namespace

namespace detail {

template <template <typename> class Cell>
Numbering<Cell>::Numbering(uint32_t clockrate, const base::Clock& clock)
    : clock_(clock), lastNormalizedTimestampTime_(clock.Now()), clockrate_(clockrate) {}

template <template <typename> class Cell>
uint32_t Numbering<Cell>::targetTimestamp() const {
  const uint32_t ticksPerMs = clockrate_ / 1000;
  const base::TimePoint stored = lastNormalizedTimestampTime_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - stored);
  const auto elapsedMs = static_cast<uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0);
  return lastNormalizedTimestamp_ + static_cast<uint32_t>(ticksPerMs * elapsedMs);
}

template <template <typename> class Cell>
void Numbering<Cell>::storeTimestamp(uint32_t ts) {
  const int64_t d = TimestampDistance(ts, lastNormalizedTimestamp_);
  if (d >= -kTimestampStoreWindow && d <= -1) return;  // an older frame
  lastNormalizedTimestamp_ = ts;
  lastNormalizedTimestampTime_ = clock_.Now();
}

template <template <typename> class Cell>
void Numbering<Cell>::storeSeqNum(uint16_t seq) {
  // A late packet, up to 10000 behind (further back re-bases), never moves
  // the stored number back: a re-base continues after it, and would reuse the
  // numbers sent since. Steps across the wrap are measured the short way, so
  // no backward step stands for a wrap.
  if (SeqDistance(seq, lastNormalizedSeqNum_) < 0) return;
  lastNormalizedSeqNum_ = seq;
}

template <template <typename> class Cell>
Normalized Numbering<Cell>::Normalize(uint16_t seq, uint32_t timestamp, bool rebase) {
  const uint16_t last = lastNormalizedSeqNum_;
  uint16_t s = static_cast<uint16_t>(seq - static_cast<uint16_t>(int64_t{deltaSeqNum_}));
  uint32_t t = timestamp - static_cast<uint32_t>(int64_t{deltaTimestamp_});
  bool seqOnly = false;
  if (!rebase && SeqDistance(s, last) < -kMaxLateSeqNums) {
    rebase = true;
    seqOnly = true;
  }
  if (rebase) {
    deltaSeqNum_ = int64_t{seq} - int64_t{last} - 1;
    s = static_cast<uint16_t>(last + 1);
    segmentFirstSeqNum_ = s;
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

template <template <typename> class Cell>
bool Numbering<Cell>::PrecedesSegment(uint16_t seq) const {
  const uint16_t first = segmentFirstSeqNum_;
  const uint16_t last = lastNormalizedSeqNum_;
  // Once the segment has gone on for more than a late packet may lag, every
  // late packet lies inside it.
  const int32_t length = SeqDistance(last, first);
  if (length < 0 || length >= kMaxLateSeqNums) return false;
  const auto s = static_cast<uint16_t>(seq - static_cast<uint16_t>(int64_t{deltaSeqNum_}));
  // Further back than a late packet may lag is a new origin, which Normalize
  // re-bases.
  return SeqDistance(s, first) < 0 && SeqDistance(s, last) >= -kMaxLateSeqNums;
}

template <template <typename> class Cell>
std::optional<Normalized> Numbering<Cell>::NormalizeInSegment(uint16_t seq, uint32_t timestamp, bool rebase) {
  if (!rebase && PrecedesSegment(seq)) return std::nullopt;
  return Normalize(seq, timestamp, rebase);
}

template class Numbering<PlainCell>;
template class Numbering<RelaxedCell>;

}  // namespace detail

RTPNormalizer::RTPNormalizer(uint32_t clockrate, const base::Clock& clock) : numbering_(clockrate, clock) {}

void RTPNormalizer::SetClockrate(uint32_t clockrate) {
  std::lock_guard lock(mutex_);
  numbering_.SetClockrate(clockrate);
}

void RTPNormalizer::DropOneSeqNum() {
  std::lock_guard lock(mutex_);
  numbering_.DropOneSeqNum();
}

void RTPNormalizer::NeedRecalcDelta() {
  std::lock_guard lock(mutex_);
  needCalculateDelta_ = true;
}

Normalized RTPNormalizer::Normalize(uint16_t seq, uint32_t timestamp) {
  std::lock_guard lock(mutex_);
  return numbering_.Normalize(seq, timestamp, std::exchange(needCalculateDelta_, false));
}

std::optional<Normalized> RTPNormalizer::NormalizeInSegment(uint16_t seq, uint32_t timestamp) {
  std::lock_guard lock(mutex_);
  // A packet is refused only when no re-base was pending.
  return numbering_.NormalizeInSegment(seq, timestamp, std::exchange(needCalculateDelta_, false));
}

std::unique_ptr<RTPNormalizer> NewRTPNormalizer(uint32_t clockrate, const base::Clock& clock) {
  return std::make_unique<RTPNormalizer>(clockrate, clock);
}

LoopNormalizer::LoopNormalizer(uint32_t clockrate, const base::Clock& clock) : numbering_(clockrate, clock) {}

}  // namespace rtpnormalizer
