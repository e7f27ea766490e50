#pragma once

// Media-session helpers shared by the participant sessions, the audio link and
// the cascade: the media engine built from a client's own offer, the settings
// every peer connection of the SFU shares, and lookups on a connection.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/tools/envelope.h"
#include "logger/logger.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"
#include "webrtc/pc/media_engine.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/setting_engine.h"
#include "webrtc/sdp/session_description.h"

namespace lumotools {

// A media codec of an offer and the rtx codec whose apt names it.
struct CodecWithRtx {
  std::optional<sdp::Codec> Original;
  std::optional<sdp::Codec> Rtx;
};

// Keyed by the original's payload type.
using CodecMap = std::map<uint8_t, CodecWithRtx>;

using TargetCodecs = std::vector<std::shared_ptr<const configs::CodecParams>>;

struct RegisteredMediaEngine {
  std::shared_ptr<webrtc::MediaEngine> engine;
  CodecMap codecs;
};

// Registers the configured target codecs (video first, then audio, each list
// in order) under the payload types, fmtp lines and RTX pairings the client
// offered; a target the offer lacks is registered with its configured values.
base::Result<RegisteredMediaEngine> RegisterMediaEngine(std::string_view offerSdp, const TargetCodecs& audioCodecs,
                                                        const TargetCodecs& videoCodecs, const logger::Logger& log,
                                                        bool isUseRTX);

// Every codec of the description (each payload type from the first section
// listing it) with its rtx partner. An rtx codec without a readable "apt=" is
// left out.
CodecMap BuildCodecMap(const sdp::SessionDescription& description);

// The entries whose original has the target's name (without case; a target
// named by MIME type, "video/VP8", matches "VP8") and whose fmtp contains the
// target's fmtp (both lower-cased; an empty one matches all). In payload-type
// order. None fails with "can't find codec".
base::Result<std::vector<CodecWithRtx>> FindCodec(const CodecMap& codecs, const configs::CodecParams& target);

// H.264 offered at a profile-level-id starting with "6" (the High profiles),
// which the SFU does not take from an offer.
bool IsH264OnlyBaseline(const CodecWithRtx& codec);

// The most of an offer that a session or a cascade link takes: a browser's
// offer for a large conference stays far below all of them (tens of
// kilobytes, a few dozen m-lines and transceivers, a handful of channels),
// while parsing, answering and what is built for each record grow with them.
// The envelope's own limit admits an offer of this size.
inline constexpr size_t kMaxOfferSdpSize = tools::kMaxEnvelopeSdpSize;
inline constexpr size_t kMaxOfferMediaSections = 256;
inline constexpr size_t kMaxOfferTransceivers = 256;
inline constexpr size_t kMaxOfferDataChannels = 64;
// Sentinel of the errors below; matched with Error::Is.
extern const base::Error ErrOfferTooLarge;  // "offer beyond a limit"
// An error naming the limit when the offer's text is beyond one of them.
base::Error CheckOfferSize(std::string_view sdp);
// An error naming the limit when a request announces more records than
// taken: "257 transceivers: at most 256 are taken".
base::Error CheckOfferRecords(size_t transceivers, size_t dataChannels);
// The description out of an offer's envelope, within the envelope's limits
// and CheckOfferSize.
base::Result<tools::SessionDescription> DecodeOffer(std::string_view envelope);
// Whether err refuses an offer for one of the limits above or the
// envelope's (its size, the inflate budget). Such an offer is refused before
// anything is built or logged for it; other faults of an offer fail where
// they always did.
bool RefusedForALimit(const base::Error& err);

// Kernel receive and send buffer of a media loop's shared socket.
inline constexpr int kMediaSocketBufferSize = 4 << 20;

// No multicast-DNS candidates, SCTP zero checksum, the media loops' shared
// sockets with buffers of kMediaSocketBufferSize, and gathering on every IPv4
// address and every IPv6 address but link-local ones.
void CommonEngineSettings(webrtc::SettingEngine& settings);
// The gathering filter that CommonEngineSettings installs.
bool AcceptGatheringIP(std::string_view ip);

// The first transceiver whose mid is exactly mid; else "can't find tr with mid %v".
base::Result<std::shared_ptr<webrtc::Transceiver>> GetLumoTransceiver(const webrtc::PeerConnection& pc,
                                                                      std::string_view mid);

// The sender's first codec, else the receiver's, else nothing.
std::optional<webrtc::RTPCodecParameters> GetCodecForTransciever(
    const std::shared_ptr<webrtc::Transceiver>& transceiver);

struct PeerConnectionKinds {
  std::vector<uint32_t> audio;
  std::vector<uint32_t> video;
  std::vector<uint32_t> screenSharing;
};

// The SSRCs of the listed transceivers by the kind their record names (camera,
// screen share, audio; other kinds nowhere). Records whose transceiver cannot
// be found or read are logged and skipped.
PeerConnectionKinds GetPeerConnectionKinds(const webrtc::PeerConnection& pc,
                                           const std::map<std::string, sfu::Transceiver>& transceivers,
                                           const logger::Logger& log);
// The same for a protobuf map (as a request carries it).
PeerConnectionKinds GetPeerConnectionKinds(const webrtc::PeerConnection& pc,
                                           const google::protobuf::Map<std::string, sfu::Transceiver>& transceivers,
                                           const logger::Logger& log);

}  // namespace lumotools
