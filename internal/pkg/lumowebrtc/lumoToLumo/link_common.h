#pragma once

// What both ends of an SFU-to-SFU link share: the state message the viewer
// SFU sends on "data_state_dch", the link's interceptor chain and its
// connection settings.
//
// The offerer (viewer side, owned by the event's RemoteUser) and the answerer
// (publisher side, owned by the publisher's Lumo) both build their peer
// connection with LinkSettings and configureCommonInterceptorsLumoToLumo.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "configs/config.h"
#include "interceptor/interceptor.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "webrtc/pc/media_engine.h"
#include "webrtc/pc/setting_engine.h"

namespace lumoToLumo {

inline constexpr const char* kStateChannelLabel = "data_state_dch";

// Whether anybody on the viewer SFU watches the publisher's camera and screen
// share.
struct StateMsg {
  bool VideoState = false;
  bool ContentState = false;
  bool operator==(const StateMsg&) const = default;
};

// {"video_state":..,"content_state":..}, compact, keys in this order.
std::string MarshalStateMsg(const StateMsg& msg);
// A missing key reads false; anything but a JSON object (or a key of the
// wrong type) is an error.
base::Result<StateMsg> UnmarshalStateMsg(std::span<const uint8_t> data);

// The link's chain: NACK responder without RTX (the offer carries no RTX
// line worth trusting between SFUs), NACK generator, receiver and sender
// reports. No transport-wide feedback and no bandwidth estimation: a link
// forwards what its viewers' senders pick, it does not adapt by itself.
// Also registers "nack" and "nack pli" feedback for video.
void configureCommonInterceptorsLumoToLumo(webrtc::MediaEngine& engine, interceptor::Registry& registry,
                                           const configs::Config& config);

// The settings both ends start from: the common engine settings (no mDNS,
// SCTP zero checksum, every IPv4 address and IPv6 without link-local) and the
// configured UDP port range. A range the stack refuses fails with its
// "invalid port".
base::Result<webrtc::SettingEngine> LinkSettings(const configs::Config& config, const logger::Logger& logger);

// Lets a test (or a host with special networking) adjust the settings last.
using SettingsHook = std::function<void(webrtc::SettingEngine&)>;

}  // namespace lumoToLumo
