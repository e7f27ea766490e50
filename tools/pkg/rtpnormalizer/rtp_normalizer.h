#pragma once

// RTPNormalizer rewrites the sequence numbers and timestamps of one outgoing
// track so that the receiver sees one continuous stream while the packets come
// from changing origins (another publisher, another simulcast encoding, a
// resumed sender, a re-established audio link), and so that packets the SFU
// drops itself leave no gap that would look like loss.
//
// Two forms share the numbering: RTPNormalizer for callers on any thread
// (a lock per call), and LoopNormalizer for a packet path that runs one
// packet at a time on one loop (no lock; re-bases may be asked from anywhere).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/base/clock.h"

namespace rtpnormalizer {

struct Normalized {
  uint16_t SeqNum = 0;
  uint32_t Timestamp = 0;
  bool operator==(const Normalized&) const = default;
};

namespace detail {

// A field read and written by one thread at a time.
template <typename T>
class PlainCell {
 public:
  explicit PlainCell(T v = T{}) : v_(v) {}
  operator T() const { return v_; }  // NOLINT: a cell reads as its value
  PlainCell& operator=(T v) {
    v_ = v;
    return *this;
  }

 private:
  T v_;
};

// A field of a packet path that may move between threads when its track
// changes source (a track whose packets are written wherever its source
// forwards, not on a loop of its own): for the moment the old source's last
// packet and the new source's first overlap, each access stays whole (no
// torn value, no data race), and the re-base of the change puts the
// numbering right.
template <typename T>
class RelaxedCell {
 public:
  explicit RelaxedCell(T v = T{}) : v_(v) {}
  operator T() const { return v_.load(std::memory_order_relaxed); }  // NOLINT
  RelaxedCell& operator=(T v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<T> v_;
};

// The numbering. Between two re-bases, output = input − delta (mod 2^16 and
// 2^32). A re-base continues at the last output sequence number + 1 with a
// timestamp as many clock ticks after the last one as milliseconds have
// passed since it was stored. An input that falls back by more than 10000
// sequence numbers re-bases the sequence number only and keeps the timestamp
// offset.
template <template <typename> class Cell>
class Numbering {
 public:
  Numbering(uint32_t clockrate, const base::Clock& clock);
  void SetClockrate(uint32_t clockrate) { clockrate_ = clockrate; }
  // rebase: the origin changed since the last packet.
  Normalized Normalize(uint16_t seq, uint32_t timestamp, bool rebase);
  // Normalize, unless no re-base is due and the packet falls before the first
  // packet of the current segment (the numbering since the last re-base).
  std::optional<Normalized> NormalizeInSegment(uint16_t seq, uint32_t timestamp, bool rebase);
  void DropOneSeqNum() { deltaSeqNum_ = deltaSeqNum_ + 1; }

 private:
  bool PrecedesSegment(uint16_t seq) const;
  uint32_t targetTimestamp() const;
  void storeTimestamp(uint32_t ts);
  void storeSeqNum(uint16_t seq);

  const base::Clock& clock_;
  Cell<uint16_t> lastNormalizedSeqNum_;
  // The output number of the current segment's first packet.
  Cell<uint16_t> segmentFirstSeqNum_{1};
  Cell<uint32_t> lastNormalizedTimestamp_;
  Cell<base::TimePoint> lastNormalizedTimestampTime_;
  Cell<uint32_t> clockrate_;
  // Input minus output; only the low 16 (32) bits take part.
  Cell<int64_t> deltaSeqNum_;
  Cell<int64_t> deltaTimestamp_;
};

}  // namespace detail

class RTPNormalizer {
 public:
  // A re-base is pending, so the first packet leaves as sequence number 1 with
  // a timestamp that counts the milliseconds since creation.
  RTPNormalizer(uint32_t clockrate, const base::Clock& clock);
  RTPNormalizer(const RTPNormalizer&) = delete;
  RTPNormalizer& operator=(const RTPNormalizer&) = delete;

  void SetClockrate(uint32_t clockrate);

  // Maps one packet that is actually sent; the caller writes both results into
  // the header.
  Normalized Normalize(uint16_t seq, uint32_t timestamp);

  // Normalize for a packet path that may see late packets: nothing, and no
  // state change, for a packet that would be numbered before the first packet
  // since the last re-base. Its number would fall below the stream's first
  // one, where an SRTP sender takes it for a jump over the wrap, or onto a
  // number the previous origin already used; the receiver has no use for it
  // either, since it starts decoding at that first packet. The caller drops
  // it and does not call DropOneSeqNum.
  std::optional<Normalized> NormalizeInSegment(uint16_t seq, uint32_t timestamp);

  // For a packet accepted for this track and then dropped by the caller: the
  // next packet gets the number the dropped one would have had.
  void DropOneSeqNum();

  // The origin of the packets changes: the next Normalize re-bases both
  // sequence number and timestamp.
  void NeedRecalcDelta();

 private:
  // Guards everything below; never held across a call out of this class.
  mutable std::mutex mutex_;
  detail::Numbering<detail::PlainCell> numbering_;
  bool needCalculateDelta_ = true;
};

std::unique_ptr<RTPNormalizer> NewRTPNormalizer(uint32_t clockrate,
                                                const base::Clock& clock = base::SystemClock::Instance());

// The same numbering for one packet path: Normalize and DropOneSeqNum are
// called one packet at a time, in order, on the loop that writes the track
// (the subscriber's, whichever source it forwards); NeedRecalcDelta and
// SetClockrate from any thread (control calls mark the re-base, and the next
// packet on the loop performs it). No lock is taken.
class LoopNormalizer {
 public:
  LoopNormalizer(uint32_t clockrate, const base::Clock& clock);
  LoopNormalizer(const LoopNormalizer&) = delete;
  LoopNormalizer& operator=(const LoopNormalizer&) = delete;

  void SetClockrate(uint32_t clockrate) { numbering_.SetClockrate(clockrate); }
  Normalized Normalize(uint16_t seq, uint32_t timestamp) { return numbering_.Normalize(seq, timestamp, TakeRebase()); }
  // As RTPNormalizer::NormalizeInSegment.
  std::optional<Normalized> NormalizeInSegment(uint16_t seq, uint32_t timestamp) {
    return numbering_.NormalizeInSegment(seq, timestamp, TakeRebase());
  }
  void DropOneSeqNum() { numbering_.DropOneSeqNum(); }
  void NeedRecalcDelta() { needCalculateDelta_.store(true, std::memory_order_release); }

 private:
  bool TakeRebase() {
    // A plain load first: a pending re-base is rare.
    return needCalculateDelta_.load(std::memory_order_acquire) &&
           needCalculateDelta_.exchange(false, std::memory_order_acq_rel);
  }

  detail::Numbering<detail::RelaxedCell> numbering_;
  std::atomic<bool> needCalculateDelta_{true};
};

}  // namespace rtpnormalizer
