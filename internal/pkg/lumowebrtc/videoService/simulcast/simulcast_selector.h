#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/pkg/lumowebrtc/videoService/simulcast/rid_index.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

namespace simulcast {

using videoService::RidIndex;

// The rid index of an incoming track's RID, compared exactly: "" 3, "l" 0,
// "m" 1, "h" 2; anything else fails with "unsupported rid=%v".
base::Result<RidIndex> GetRidUint32(std::string_view rid);

// The encoding a sender can get for the one it wants, and whether it is the
// one it wants.
struct PossibleRid {
  RidIndex rid = videoService::RidNoSimulcast;
  bool equalsTarget = false;
};

const base::Error& ErrNoActiveRids();  // "no active rids"

// A step between two encodings that a sender offers the allocator:
// BitrateDelta is the measured bitrate after the step minus before.
struct Transition {
  RidIndex FromRid = 0;
  RidIndex ToRid = 0;
  int64_t BitrateDelta = 0;
  friend bool operator==(const Transition&, const Transition&) = default;
};

// A source's choice among the encodings it is sending (bit i of active_mask
// for rid index i, 0..3): the highest active one at or below the target, else
// the lowest active one above it, else ErrNoActiveRids().
base::Result<PossibleRid> ResolvePossibleRid(RidIndex target, uint8_t active_mask);

// A subscriber's gate over the simulcast encodings of its source: exactly one
// encoding passes, and it changes only at a keyframe of the encoding switched
// to, which the gate asks the publisher for while it waits. The forwarded
// stream stays continuous across the switch because the shared normaliser is
// re-based there and the retransmission buffer of the old numbering emptied.
//
// IsPacketAcceptable runs on the sender's packet path, one packet at a time;
// the setters and readers on the allocator's, the tiles' and control tasks.
// The three rids are independent atomics.
class SimulcastSelector {
 public:
  // clear_send_buffer empties the sender's retransmission buffer; may be
  // empty. With only_special_rid the selector forwards that one encoding and
  // never switches.
  SimulcastSelector(std::shared_ptr<rtpnormalizer::LoopNormalizer> normalizer, std::function<void()> clear_send_buffer,
                    std::optional<RidIndex> only_special_rid, logger::Logger logger);
  SimulcastSelector(const SimulcastSelector&) = delete;
  SimulcastSelector& operator=(const SimulcastSelector&) = delete;

  // Whether a packet of encoding rid goes to the subscriber. check_rid_possible
  // (RidIndex target) -> base::Result<PossibleRid> and write_one_pli(RidIndex)
  // -> base::Error are the source's operations; the keyframe request is
  // throttled by the source and its refusal ignored here.
  template <typename CheckRidPossible, typename WriteOnePli>
  bool IsPacketAcceptable(RidIndex rid, bool keyframe, CheckRidPossible&& check_rid_possible,
                          WriteOnePli&& write_one_pli);

  // Fails with "target rid greather then max" above the maximum.
  base::Error SetTargetRid(RidIndex rid);
  // Fails with "unsupported rid" above 2; lowers the target to the maximum.
  base::Error SetMaxRid(RidIndex rid);

  RidIndex CurrentRID() const { return currentRID_.load(); }
  RidIndex TargetRID() const { return targetRID_.load(); }
  RidIndex MaxRid() const { return maxRID_.load(); }

 private:
  // The switch to `possible`, at its keyframe.
  void SwitchTo(RidIndex possible);

  std::atomic<RidIndex> currentRID_;
  std::atomic<RidIndex> targetRID_;
  std::atomic<RidIndex> maxRID_;
  std::shared_ptr<rtpnormalizer::LoopNormalizer> rtpNormalizer_;
  std::function<void()> clearSendBuffer_;
  std::optional<RidIndex> onlySpecialRid_;
  logger::Logger logger_;
};

template <typename CheckRidPossible, typename WriteOnePli>
bool SimulcastSelector::IsPacketAcceptable(RidIndex rid, bool keyframe, CheckRidPossible&& check_rid_possible,
                                           WriteOnePli&& write_one_pli) {
  if (onlySpecialRid_) return rid == *onlySpecialRid_;
  if (rid == videoService::RidNoSimulcast) {
    currentRID_.store(rid);
    return true;
  }
  const RidIndex current = currentRID_.load();
  base::Result<PossibleRid> possible = check_rid_possible(targetRID_.load());
  if (possible.ok() && possible->rid != current) {
    if (keyframe && rid == possible->rid) {
      SwitchTo(possible->rid);
    } else {
      (void)write_one_pli(possible->rid);
    }
  }
  return rid == currentRID_.load();
}

}  // namespace simulcast
