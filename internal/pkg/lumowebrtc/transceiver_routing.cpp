/*
 * Turns transceiver records into set-up calls on the routing targets and, separately, validates
 * the port range and the negotiated data channel ids. RouteFor maps a direction and type to an
 * action without side effects, and AddTranscievers carries the actions out. Camera and screen
 * transceivers are gathered during the walk and handed over in one call per kind after it, while
 * the others are set up one at a time. The result maps each accepted mid to a copy of its record.
 */
#include "internal/pkg/lumowebrtc/transceiver_routing.h"

#include <set>

#include "webrtc/ice/ice_transport.h"

namespace lumowebrtc {

namespace {
using Quality = videoService::RetranslateTransceiverType;
}  // namespace

// Carries over just these four fields; anything else in the record stays at its default in the
// copy.
sfu::Transceiver CopyProtoTransceiver(const sfu::Transceiver& transceiver) {
  sfu::Transceiver copy;
  copy.set_id(transceiver.id());
  copy.set_sessionid(transceiver.sessionid());
  copy.set_direction(transceiver.direction());
  copy.set_type(transceiver.type());
  return copy;
}

// SendOnly records lead to retranslators and RecvOnly ones to senders. The low, medium and high
// variants matter only for SendOnly, where VideoLow gives the camera action with low quality; a
// RecvOnly VideoLow falls through to the default route.
Route RouteFor(sfu::TransceiverDirection direction, sfu::TransceiverType type, bool svcEnabled) {
  if (direction == sfu::SendOnly) {
    switch (type) {
      case sfu::Video:
        return {RouteAction::kCamera, Quality(Quality::Default)};
      case sfu::VideoLow:
        return {RouteAction::kCamera, Quality(Quality::LowQuality)};
      case sfu::VideoMedium:
        return {RouteAction::kCamera, Quality(Quality::MediumQuality)};
      case sfu::VideoHigh:
        return {RouteAction::kCamera, Quality(Quality::HighQuality)};
      case sfu::ScreenSharing:
        return {RouteAction::kScreen, Quality(Quality::Default)};
      case sfu::ScreenSharingLow:
        return {RouteAction::kScreen, Quality(Quality::LowQuality)};
      case sfu::ScreenSharingMedium:
        return {RouteAction::kScreen, Quality(Quality::MediumQuality)};
      case sfu::ScreenSharingHigh:
        return {RouteAction::kScreen, Quality(Quality::HighQuality)};
      case sfu::Audio:
        return {RouteAction::kAudioRetranslator, {}};
      case sfu::AudioScreenSharing:
        return {RouteAction::kAudioContentRetranslator, {}};
      default:
        return {};
    }
  }
  if (direction == sfu::RecvOnly) {
    switch (type) {
      case sfu::Audio:
        return {RouteAction::kSenderToClient, {}};
      case sfu::Video:
      case sfu::ScreenSharing:
        return {RouteAction::kVideoSender, {}};
      case sfu::Padding:
        // The prober is set up only with SVC enabled; otherwise a padding record gets the default
        // route.
        return svcEnabled ? Route{RouteAction::kBitrateProber, {}} : Route{};
      default:
        return {};
    }
  }
  return {};
}

// Failures are of two kinds. An unknown mid, a content audio retranslator, a video sender or the
// prober is logged and left out of the result, and the walk goes on. A failed audio retranslator,
// audio sender, or camera or screen retranslator ends the call with the error; set-up already done
// for earlier mids is not undone here.
base::Result<AcceptedTransceivers> AddTranscievers(const google::protobuf::Map<std::string, sfu::Transceiver>& records,
                                                   RoutingTargets& targets, bool svcEnabled,
                                                   const logger::Logger& log) {
  AcceptedTransceivers accepted;
  std::vector<videoService::RetranslatorTransceiver> camera;
  std::vector<videoService::RetranslatorTransceiver> screen;
  // The map's own order is unspecified; walking by mid keeps a run
  // reproducible.
  std::map<std::string, const sfu::Transceiver*> ordered;
  // The keys sort as text, so mid "10" comes before "2". The stored pointers refer into records,
  // which must stay unchanged during the walk.
  for (const auto& [mid, record] : records) ordered.emplace(mid, &record);

  for (const auto& [mid, recordPtr] : ordered) {
    const sfu::Transceiver& record = *recordPtr;
    auto tr = targets.FindTransceiver(mid);
    if (!tr) {
      log.Limited().Warnf("{}", tr.error().message());
      continue;
    }
    sfu::Transceiver copy = CopyProtoTransceiver(record);

    const Route route = RouteFor(record.direction(), record.type(), svcEnabled);
    switch (route.action) {
      case RouteAction::kNone:
        break;
      case RouteAction::kCamera:
        // Only collected here: a VideoLow and a VideoHigh record become two entries for a single
        // InitVideoRetranslator call. The mid can be accepted already, because a failure of that
        // call discards the whole result.
        camera.push_back({*tr, route.quality});
        accepted[mid] = copy;
        break;
      case RouteAction::kScreen:
        screen.push_back({*tr, route.quality});
        accepted[mid] = copy;
        break;
      case RouteAction::kAudioRetranslator:
        if (base::Error err = targets.InitAudioRetranslator(*tr)) {
          log.Limited().Errorf("init audioRetranslator error! err={}", err.message());
          return err;
        }
        accepted[mid] = copy;
        break;
      case RouteAction::kAudioContentRetranslator:
        if (base::Error err = targets.InitAudioContentRetranslator(*tr)) {
          log.Limited().Warnf("{}", err.message());
          // Leaves the switch before the mid is accepted, and the loop continues with the next
          // record.
          break;
        }
        accepted[mid] = copy;
        break;
      case RouteAction::kSenderToClient:
        if (base::Error err = targets.InitSenderToClient(*tr)) {
          log.Limited().Errorf("init audio error! err={}", err.message());
          return err;
        }
        accepted[mid] = copy;
        break;
      case RouteAction::kVideoSender:
        if (base::Error err = targets.InitSender(*tr, copy)) {
          log.Limited().Warnf("{}", err.message());
          break;
        }
        accepted[mid] = copy;
        break;
      case RouteAction::kBitrateProber: {
        auto ssrc = targets.InitBitrateProber(*tr);
        if (!ssrc) {
          log.Limited().Warnf("{}", ssrc.error().message());
          break;
        }
        // Needs the SSRC that the prober's set-up returns, so it can only follow a successful
        // InitBitrateProber.
        targets.IgnoreForRetransmission(*ssrc);
        accepted[mid] = copy;
        break;
      }
    }
  }

  if (!camera.empty()) {
    if (base::Error err = targets.InitVideoRetranslator(camera)) {
      log.Limited().Warnf("{}", err.message());
      return err;
    }
  }
  if (!screen.empty()) {
    if (base::Error err = targets.InitContentRetranslator(screen)) {
      log.Limited().Warnf("{}", err.message());
      return err;
    }
  }
  return accepted;
}

// Each NAT bound replaces its own default only when positive. With defaults 40000 to 50000, a NAT
// minimum of 45000 and maximum of 0 give 45000 to 50000, while a minimum of 55000 alone fails
// because it exceeds the maximum. Equal bounds are accepted.
base::Result<std::pair<uint16_t, uint16_t>> WebrtcPortRange(const configs::LumoConfig& lumo,
                                                            const configs::NAT* nat) {
  // Kept in 64 bits until the range check has passed, so the casts at the end can't change a
  // value.
  int64_t min = lumo.minWebrtcPort;
  int64_t max = lumo.maxWebrtcPort;
  if (nat != nullptr) {
    if (nat->minWebrtcPort > 0) min = nat->minWebrtcPort;
    if (nat->maxWebrtcPort > 0) max = nat->maxWebrtcPort;
  }
  // Taken as they stand, 70000 would become port 4464.
  if (min < 0 || min > 65535 || max < 0 || max > 65535 || max < min) return ice::ErrInvalidPort;
  return std::pair{static_cast<uint16_t>(min), static_cast<uint16_t>(max)};
}

// Stops at the first bad entry, so the error names that one alone. Labels aren't compared, and an
// empty list passes.
base::Error CheckNegotiatedChannels(const google::protobuf::RepeatedPtrField<sfu::Datachannel>& list) {
  std::set<int32_t> seen;
  for (const sfu::Datachannel& entry : list) {
    // Stream 65535 is reserved; a wider id would land on another stream.
    if (entry.id() < 0 || entry.id() > 65534) {
      return base::Errorf("invalid data channel id {} for label {}", entry.id(), entry.label());
    }
    // The insert reports whether the id was new: for ids 1, 3, 1 it fails on the third entry,
    // whose label goes into the error.
    if (!seen.insert(entry.id()).second) {
      return base::Errorf("duplicate data channel id {} for label {}", entry.id(), entry.label());
    }
  }
  return {};
}

}  // namespace lumowebrtc
