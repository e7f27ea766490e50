#pragma once

// Which service serves each transceiver a participant announces, and the walk
// over an offer's announcements that hands each one to its service. The
// session supplies the services through RoutingTargets, so that the walk's
// rules (what is accepted, which failure drops one record and which fails
// the whole offer) hold whatever the services are.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "configs/config.h"
#include "google/protobuf/map.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"

namespace webrtc {
class Transceiver;
}  // namespace webrtc

namespace lumowebrtc {

// A copy of the record with the same ID, SessionID, Direction and Type.
sfu::Transceiver CopyProtoTransceiver(const sfu::Transceiver& transceiver);

enum class RouteAction {
  kNone,                      // never accepted
  kCamera,                    // camera list, accepted at once
  kScreen,                    // screen-share list, accepted at once
  kAudioRetranslator,         // fatal on error
  kAudioContentRetranslator,  // dropped on error
  kSenderToClient,            // fatal on error
  kVideoSender,               // dropped on error
  kBitrateProber,             // dropped on error
};

struct Route {
  RouteAction action = RouteAction::kNone;
  // The incoming quality name for the camera and screen-share lists.
  videoService::RetranslateTransceiverType quality;
};

// The route of one announced record. Padding reaches the prober only with
// svcEnabled.
Route RouteFor(sfu::TransceiverDirection direction, sfu::TransceiverType type, bool svcEnabled);

// The services an offer's records are handed to.
class RoutingTargets {
 public:
  virtual ~RoutingTargets() = default;
  virtual base::Result<std::shared_ptr<webrtc::Transceiver>> FindTransceiver(const std::string& mid) = 0;
  virtual base::Error InitAudioRetranslator(const std::shared_ptr<webrtc::Transceiver>& tr) = 0;
  virtual base::Error InitAudioContentRetranslator(const std::shared_ptr<webrtc::Transceiver>& tr) = 0;
  virtual base::Error InitSenderToClient(const std::shared_ptr<webrtc::Transceiver>& tr) = 0;
  virtual base::Error InitSender(const std::shared_ptr<webrtc::Transceiver>& tr, const sfu::Transceiver& record) = 0;
  // The padding stream's SSRC.
  virtual base::Result<uint32_t> InitBitrateProber(const std::shared_ptr<webrtc::Transceiver>& tr) = 0;
  // Keeps the NACK responder from buffering the padding stream; nothing
  // without a responder.
  virtual void IgnoreForRetransmission(uint32_t ssrc) = 0;
  virtual base::Error InitVideoRetranslator(const std::vector<videoService::RetranslatorTransceiver>& list) = 0;
  virtual base::Error InitContentRetranslator(const std::vector<videoService::RetranslatorTransceiver>& list) = 0;
};

using AcceptedTransceivers = std::map<std::string, sfu::Transceiver>;

// Routes every record (mid -> record) to its service and returns copies of
// the accepted ones. A record whose mid the connection lacks is skipped. A
// fatal failure ends the walk at once and is returned; what earlier records
// set up stays.
base::Result<AcceptedTransceivers> AddTranscievers(const google::protobuf::Map<std::string, sfu::Transceiver>& records,
                                                   RoutingTargets& targets, bool svcEnabled,
                                                   const logger::Logger& log);

// The UDP port range of a participant connection: the lumo bounds, each
// replaced by the host's NAT entry where that one is above 0. A bound outside
// 0..65535 or a maximum below the minimum is "invalid port".
base::Result<std::pair<uint16_t, uint16_t>> WebrtcPortRange(const configs::LumoConfig& lumo,
                                                            const configs::NAT* nat);

// The pre-negotiated channels a client lists: each id a stream number
// 0..65534, none twice.
base::Error CheckNegotiatedChannels(const google::protobuf::RepeatedPtrField<sfu::Datachannel>& list);

}  // namespace lumowebrtc
