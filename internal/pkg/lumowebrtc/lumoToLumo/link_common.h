#pragma once

// What both ends of an SFU-to-SFU link share: the channel of the state
// message the viewer SFU sends, the link's interceptor chain and its
// connection settings.
//
// The offerer (viewer side, owned by the event's RemoteUser) and the answerer
// (publisher side, owned by the publisher's Lumo) both build their peer
// connection with LinkSettings and configureCommonInterceptorsLumoToLumo.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "configs/config.h"
#include "interceptor/interceptor.h"
#include "internal/pkg/tools/envelope.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/dchmessages/state_msg.h"
#include "pkg/base/result.h"
#include "webrtc/pc/media_engine.h"
#include "webrtc/pc/setting_engine.h"

namespace lumoToLumo {

inline constexpr const char* kStateChannelLabel = "data_state_dch";
// How long either end waits for its ICE candidates before it answers or offers.
inline constexpr base::Duration kGatheringWait = std::chrono::seconds(3);

const base::Error& ErrGathering();  // "error gathering! "

using dchmessages::MarshalStateMsg;
using dchmessages::StateMsg;
using dchmessages::UnmarshalStateMsg;

// The link's chain: NACK responder without RTX (the offer carries no RTX
// line worth trusting between SFUs), NACK generator, receiver and sender
// reports. No transport-wide feedback and no bandwidth estimation: a link
// forwards what its viewers' senders pick, it does not adapt by itself.
// Also registers "nack" and "nack pli" feedback for video.
void configureCommonInterceptorsLumoToLumo(webrtc::MediaEngine& engine, interceptor::Registry& registry,
                                           const configs::Config& config);

// The settings both ends start from: the common engine settings (no mDNS,
// SCTP zero checksum, every IPv4 address, loopback included, and IPv6
// without link-local) and the configured UDP port range. A range the stack refuses fails with its
// "invalid port".
base::Result<webrtc::SettingEngine> LinkSettings(const configs::Config& config, const logger::Logger& logger);

// The description in its envelope (gzipped); a failure is logged as
// "err Encode! err=%v" and returned.
base::Result<std::string> EncodeDescription(tools::SDPType type, const std::string& sdp, const logger::Logger& logger);

// Lets a test (or a host with special networking) adjust the settings last.
using SettingsHook = std::function<void(webrtc::SettingEngine&)>;

}  // namespace lumoToLumo
