/*
 * Picks which simulcast encoding a subscriber can get and moves its gate to it. The setters store
 * a limit or a wish and switch nothing; the gate template in the header reads the target at the
 * next packet and calls SwitchTo once a keyframe of the chosen encoding arrives.
 * ResolvePossibleRid keeps no state, so it can serve a source's check callback.
 */
#include "internal/pkg/lumowebrtc/videoService/simulcast/simulcast_selector.h"

namespace simulcast {
namespace {

const base::Error& ErrTargetAboveMax() {
  static const base::Error e = base::Error::New("target rid greather then max");
  return e;
}

const base::Error& ErrUnsupportedRid() {
  static const base::Error e = base::Error::New("unsupported rid");
  return e;
}

}  // namespace

const base::Error& ErrNoActiveRids() {
  static const base::Error e = base::Error::New("no active rids");
  return e;
}

base::Result<RidIndex> GetRidUint32(std::string_view rid) {
  if (rid.empty()) return videoService::RidNoSimulcast;
  if (rid == "l") return videoService::RidLow;
  if (rid == "m") return videoService::RidMedium;
  if (rid == "h") return videoService::RidHigh;
  return base::Errorf("unsupported rid={}", rid);
}

base::Result<PossibleRid> ResolvePossibleRid(RidIndex target, uint8_t active_mask) {
  constexpr RidIndex kRids = videoService::RidNoSimulcast + 1;
  auto active = [active_mask](RidIndex r) { return r < kRids && (active_mask >> r & 1u) != 0; };
  // Counts down from the target to 0; the decrement inside the condition lets the unsigned index
  // reach 0 without wrapping. With target 2 and mask 0b0011, index 2 is inactive and 1 is
  // returned, not equal to the target.
  for (RidIndex r = std::min(target, kRids - 1) + 1; r-- > 0;) {
    if (active(r)) return PossibleRid{r, r == target};
  }
  for (RidIndex r = target + 1; r < kRids; ++r) {
    if (active(r)) return PossibleRid{r, false};
  }
  return ErrNoActiveRids();
}

// Without a special rid, current starts at 3, so encodings 0 to 2 stay blocked until a keyframe
// causes the first switch.
SimulcastSelector::SimulcastSelector(std::shared_ptr<rtpnormalizer::LoopNormalizer> normalizer,
                                     std::function<void()> clear_send_buffer, std::optional<RidIndex> only_special_rid,
                                     logger::Logger logger)
    : currentRID_(only_special_rid.value_or(videoService::RidNoSimulcast)),
      targetRID_(only_special_rid.value_or(videoService::RidHigh)),
      maxRID_(only_special_rid.value_or(videoService::RidHigh)),
      rtpNormalizer_(std::move(normalizer)),
      clearSendBuffer_(std::move(clear_send_buffer)),
      onlySpecialRid_(only_special_rid),
      logger_(std::move(logger)) {}

void SimulcastSelector::SwitchTo(RidIndex possible) {
  logger_.Debugf("CHANGE TO POSSIBLE RID {} FROM {}, targetRid={}", possible, currentRID_.load(), targetRID_.load());
  currentRID_.store(possible);
  // The new encoding has its own sequence and timestamp space: continue the
  // outgoing numbering from here, and let no packet of the old numbering be
  // resent under the new one.
  if (rtpNormalizer_) rtpNormalizer_->NeedRecalcDelta();
  if (clearSendBuffer_) clearSendBuffer_();
}

base::Error SimulcastSelector::SetTargetRid(RidIndex rid) {
  if (rid > maxRID_.load()) return ErrTargetAboveMax();
  targetRID_.store(rid);
  return {};
}

base::Error SimulcastSelector::SetMaxRid(RidIndex rid) {
  if (rid > videoService::RidHigh) return ErrUnsupportedRid();
  maxRID_.store(rid);
  // A target above the new maximum is pulled down with it; raising the maximum later does not
  // restore the old target.
  if (targetRID_.load() > rid) targetRID_.store(rid);
  return {};
}

}  // namespace simulcast
