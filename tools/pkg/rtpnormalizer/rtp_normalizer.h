#pragma once

// RTPNormalizer rewrites the sequence numbers and timestamps of one outgoing
// track so that the receiver sees one continuous stream while the packets come
// from changing origins (another publisher, another simulcast encoding, a
// resumed sender, a re-established audio link), and so that packets the SFU
// drops itself leave no gap that would look like loss.

#include <cstdint>
#include <memory>
#include <mutex>

#include "pkg/base/clock.h"

namespace rtpnormalizer {

struct Normalized {
  uint16_t SeqNum = 0;
  uint32_t Timestamp = 0;
  bool operator==(const Normalized&) const = default;
};

class RTPNormalizer {
 public:
  // A re-base is pending, so the first packet leaves as sequence number 1 with
  // a timestamp that counts the milliseconds since creation.
  RTPNormalizer(uint32_t clockrate, const base::Clock& clock);
  RTPNormalizer(const RTPNormalizer&) = delete;
  RTPNormalizer& operator=(const RTPNormalizer&) = delete;

  void SetClockrate(uint32_t clockrate);

  // Maps one packet that is actually sent; the caller writes both results into
  // the header. Between two re-bases, output = input − delta (mod 2^16 and
  // 2^32). A re-base continues at the last output sequence number + 1 with a
  // timestamp as many clock ticks after the last one as milliseconds have
  // passed since it was stored. An input that falls back by more than 10000
  // sequence numbers re-bases the sequence number only and keeps the
  // timestamp offset.
  Normalized Normalize(uint16_t seq, uint32_t timestamp);

  // For a packet accepted for this track and then dropped by the caller: the
  // next packet gets the number the dropped one would have had.
  void DropOneSeqNum();

  // The origin of the packets changes: the next Normalize re-bases both
  // sequence number and timestamp.
  void NeedRecalcDelta();

 private:
  uint32_t targetTimestamp() const;
  void storeTimestamp(uint32_t ts);
  void storeSeqNum(uint16_t seq);

  const base::Clock& clock_;
  // Guards everything below. Normalize runs on the owning sender's packet
  // path, NeedRecalcDelta on control paths; it is never held across a call
  // out of this class.
  mutable std::mutex mutex_;
  uint16_t lastNormalizedSeqNum_ = 0;
  uint32_t lastNormalizedTimestamp_ = 0;
  base::TimePoint lastNormalizedTimestampTime_;
  uint32_t clockrate_;
  // Input minus output; only the low 16 (32) bits take part.
  int64_t deltaSeqNum_ = 0;
  bool needCalculateDelta_ = true;
  int64_t deltaTimestamp_ = 0;
};

std::unique_ptr<RTPNormalizer> NewRTPNormalizer(uint32_t clockrate,
                                                const base::Clock& clock = base::SystemClock::Instance());

}  // namespace rtpnormalizer
